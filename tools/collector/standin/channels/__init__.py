"""Channel kinds and the module that serves each after the common handshake parts."""

KIND_NAMES = {
    101: "Instrumentation",
    102: "Eventsender",
    103: "Controller",
    104: "Heap Dump",
    105: "Thread Dump",
    106: "Overhead",
    107: "Spot Finder",
    108: "Metric Browser",
    109: "Bootstrap",
    110: "Load Balancing",
}

LOAD_BALANCING = 110
INSTRUMENTATION = 101
HEAP_DUMP = 104
THREAD_DUMP = 105
METRIC_BROWSER = 108
EVENTSENDER = 102
CONTROLLER = 103


def kind_name(kind):
    return KIND_NAMES.get(kind, "unknown")


def kind_from_key(key):
    """A script key ("101", "Instrumentation", "heap dump") as a kind number, else None."""
    text = str(key).strip()
    if text.isdigit():
        kind = int(text)
        return kind if kind in KIND_NAMES else None
    for kind, name in KIND_NAMES.items():
        if name.lower() == text.lower():
            return kind
    return None


def channel_for(kind):
    """The handler of a channel kind; kinds without their own module use the generic one."""
    from . import events, generic, instrumentation
    if kind == INSTRUMENTATION:
        return instrumentation.InstrumentationChannel()
    if kind == EVENTSENDER:
        return events.EventChannel()
    if kind == CONTROLLER:
        from . import controller
        return controller.ControllerChannel()
    if kind in (HEAP_DUMP, THREAD_DUMP, METRIC_BROWSER):
        from . import heapdump, metricbrowse, threaddump
        return {HEAP_DUMP: heapdump.HeapDumpChannel, THREAD_DUMP: threaddump.ThreadDumpChannel,
                METRIC_BROWSER: metricbrowse.MetricBrowseChannel}[kind]()
    return generic.GenericChannel()
