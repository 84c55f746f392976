"""The end-user tagging message (controller command 78): the JavaScript agent code the collector
delivers and the monitored applications, in the layout the agent's settings reader takes.

Script data (the key `endUserTagging` of a command 78): features (a list of {key, minified, debug;
default: the stand-in's own agent, jsagent/qvagent_standin.js, under the name the first
application's agent address gives, its agentPath's last part and agentKey: "qvagent_standin_7201"),
agentName ("qvagent"), monitorName ("quorVanelMonitor"), applications (a list; each takes name,
isDefault (false), debug (false), mode (1 both sides, 2 server side, 3 off), strategy (1 one script
tag), agentKey, agentPath, options, patterns (a list of {match, text}), version
("7.2.0.1"), secureCookie (false); default: one application "standin" with the agent key
"standin_7201", path "/qvagent_" (the agent "/qvagent_standin_7201.js") and the option
"monitor=/qvmonitor").
Integers are big-endian; texts are 16-bit length and UTF-8; code blocks 32-bit length and bytes;
the gzipped block is the minified code through gzip.
"""

import gzip
import os

from .wire import pack_collector_string, pack_int32, pack_int64

SPEC_KEYS = ("features", "agentName", "monitorName", "applications")
FEATURE_KEYS = ("key", "minified", "debug")
APPLICATION_KEYS = ("name", "isDefault", "debug", "mode", "strategy", "agentKey", "agentPath", "options",
                    "patterns", "version", "secureCookie")
AGENT_FILE = os.path.join(os.path.dirname(__file__), "jsagent", "qvagent_standin.js")
DEFAULT_APPLICATION = {"name": "standin", "agentKey": "standin_7201", "agentPath": "/qvagent_",
                       "options": "monitor=/qvmonitor"}


class TaggingError(Exception):
    pass


def standin_agent():
    """The stand-in's own JavaScript agent."""
    with open(AGENT_FILE, "r", encoding="utf-8") as f:
        return f.read()


def _check(spec, keys, where):
    if not isinstance(spec, dict) or set(spec) - set(keys):
        raise TaggingError("%s takes %s" % (where, ", ".join(keys)))


def _bool(value):
    return b"\x01" if value else b"\x00"


def _block(text):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    return pack_int32(len(data)) + data


def _text(value, where):
    if not isinstance(value, str):
        raise TaggingError("%s must be text" % where)
    return pack_collector_string(value)


def _int(value, where):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TaggingError("%s must be an integer" % where)
    return pack_int32(value)


def _application(spec, where):
    _check(spec, APPLICATION_KEYS, where)
    a = spec
    out = _text(a.get("name", ""), where + ".name") + _bool(a.get("isDefault", False)) + _bool(a.get("debug", False))
    out += _int(a.get("mode", 1), where + ".mode") + _int(a.get("strategy", 1), where + ".strategy")
    out += pack_collector_string("") + _text(a.get("agentKey", ""), where + ".agentKey")
    out += _text(a.get("agentPath", ""), where + ".agentPath") + pack_collector_string("")
    out += _text(a.get("options", ""), where + ".options")
    out += _bool(True) + pack_int32(0)  # every client address, no ranges
    out += _bool(True) + pack_int32(0)  # no browser matchers, excluding: every browser
    out += pack_int64(0)
    patterns = a.get("patterns", [])
    if not isinstance(patterns, list):
        raise TaggingError("%s.patterns must be a list" % where)
    out += _bool(bool(patterns)) + pack_int32(len(patterns))
    for i, p in enumerate(patterns):
        _check(p, ("match", "text"), "%s.patterns[%d]" % (where, i))
        out += _int(p.get("match", 3), where + ".match") + _text(p.get("text", ""), where + ".text")
    out += _bool(False) + _bool(False) + pack_int32(0) * 5
    out += _text(a.get("version", "7.2.0.1"), where + ".version") + _bool(a.get("secureCookie", False))
    return out


def tagging_payload(spec, where):
    """The payload of command 78; raises TaggingError."""
    _check(spec, SPEC_KEYS, where)
    applications = spec.get("applications", [DEFAULT_APPLICATION])
    if not isinstance(applications, list):
        raise TaggingError("%s.applications must be a list" % where)
    # The agent file is looked up by the name its address gives: the path's last part and the key.
    first = applications[0] if applications and isinstance(applications[0], dict) else {}
    first_key = str(first.get("agentPath", "")).rsplit("/", 1)[-1] + str(first.get("agentKey", ""))
    features = spec.get("features")
    if features is None:
        code = standin_agent()
        features = [{"key": first_key, "minified": code, "debug": code}]
    if not isinstance(features, list):
        raise TaggingError("%s.features must be a list" % where)
    out = _bool(True) + pack_int32(len(features))
    for i, f in enumerate(features):
        _check(f, FEATURE_KEYS, "%s.features[%d]" % (where, i))
        minified = f.get("minified", "")
        out += _text(f.get("key", ""), "%s.features[%d].key" % (where, i)) + _block(minified)
        out += _block(f.get("debug", minified)) + _block(gzip.compress(minified.encode("utf-8"), mtime=0))
    out += _text(spec.get("agentName", "qvagent"), where + ".agentName")
    out += _text(spec.get("monitorName", "quorVanelMonitor"), where + ".monitorName")
    out += pack_int32(len(applications))
    for i, a in enumerate(applications):
        out += _application(a, "%s.applications[%d]" % (where, i))
    return out
