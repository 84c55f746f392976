/* The stand-in's JavaScript agent: marks the page it runs in and sends one beacon. */
(function () {
  var script = document.currentScript;
  var config = (script && script.getAttribute("data-qvconfig")) || "";
  var monitor = "/qvmonitor";
  config.split("|").forEach(function (item) {
    if (item.indexOf("monitor=") === 0) monitor = item.substring(8);
  });
  document.documentElement.setAttribute("data-qvagent-mark", "standin-agent");
  var beacon = new Image();
  beacon.src = monitor + "?type=load&mark=standin-agent&url=" + encodeURIComponent(location.pathname);
})();
