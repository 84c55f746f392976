/* The stand-in's JavaScript agent: marks the page it runs in and posts one beacon to the monitor. */
(function () {
  var script = document.currentScript;
  var config = (script && script.getAttribute("data-qvconfig")) || "";
  var monitor = "/qvmonitor";
  config.split("|").forEach(function (item) {
    if (item.indexOf("monitor=") === 0) monitor = item.substring(8);
  });
  document.documentElement.setAttribute("data-qvagent-mark", "standin-agent");
  var timing = window.performance && window.performance.timing;
  var url = monitor + "?type=js&mark=standin-agent";
  var body = "$a=d|url=" + encodeURIComponent(location.pathname) + "|t0=" + (timing ? timing.navigationStart : 0) +
      "|t1=" + Date.now();
  if (navigator.sendBeacon && navigator.sendBeacon(url, body)) return;
  var request = new XMLHttpRequest();
  request.open("POST", url);
  request.send(body);
})();
