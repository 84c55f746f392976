"""The layering checker on tiny trees: each case writes its files into a temporary source dir and
names the violations it must report (as the start of each line, in order)."""

import os
import tempfile
import unittest

from check_layering import check

EXCEPTION = ("src/agent/Agent.h", "src/technology/shared/SharedAgent.h", "a class's place")

CASES = [
    ("allowed edges", {
        "src/platform/Files.cpp": '#include <unistd.h>\n#include "platform/Files.h"\n',
        "src/platform/Files.h": "",
        "src/util/Path.h": '#include "platform/Files.h"\n#include <csignal>\n#include "qvkit.h"\n',
        "include/qvkit.h": "",
        "src/technology/sdk/Kit.h": '#include "technology/shared/SharedAgent.h"\n',
        "src/technology/shared/SharedAgent.h": "",
        "src/technology/host/Host.cpp": '#include "technology/sdk/Kit.h"\n',
        "src/launcher/bootstrap/entries/JavaBootstrap.cpp":
            '#include "launcher/Entry.h"\n#include "technology/host/Host.h"\n'
            '#include "technology/runtimes/dotnet/Config.h"\n',
        "src/technology/host/Host.h": "",
        "src/launcher/Entry.h": '#include "technology/sdk/Kit.h"\n#include "wsmaster/Master.h"\n',
        "src/wsmaster/Master.h": '#include "technology/webserver/Request.h"\n#include "technology/shared/SharedAgent.h"\n',
        "src/technology/webserver/Request.h": '#include "technology/webserver/report/Report.h"\n',
        "src/technology/webserver/report/Report.h": '#include "technology/webserver/filter/Filter.h"\n',
        "src/technology/webserver/filter/Filter.h": '#include "technology/webserver/config/Config.h"\n',
        "src/technology/webserver/config/Config.h": '#include "technology/webserver/foundation/Options.h"\n',
        "src/technology/webserver/foundation/Options.h": "",
        "src/technology/webserver/iis/Module.h": '#include "technology/webserver/Request.h"\n',
        "src/technology/runtimes/dotnet/Config.h":
            '#include "technology/shared/SharedAgent.h"\n#include "agent/Options.h"\n',
        "src/agent/Options.h": "",
        "src/technology/dotnet/Profiler.cpp": '#include "technology/runtimes/dotnet/Config.h"\n',
        "src/technology/zagent/Handshake.h": '#include "technology/runtimes/dotnet/Config.h"\n',
    }, [], []),
    ("the PHP settings beside PHP count as the configuration room", {
        "src/technology/webserver/config/Config.h": '#include "technology/webserver/php/config/PhpConfig.h"\n',
        "src/technology/webserver/php/config/PhpConfig.h": '#include "technology/webserver/config/Attribute.h"\n',
        "src/technology/webserver/config/Attribute.h": "",
        "src/technology/webserver/php/Php.h": '#include "technology/webserver/php/config/PhpConfig.h"\n',
    }, [], []),
    ("technology including the master", {
        "src/technology/webserver/Request.h": '#include "wsmaster/Master.h"\n',
        "src/wsmaster/Master.h": "",
    }, [], ["src/technology/webserver/Request.h:1: technology -> master (src/wsmaster/Master.h): points up"]),
    ("web-server room including a higher or a sibling room", {
        "src/technology/webserver/Request.h": "",
        "src/technology/webserver/foundation/Options.h": '#include "technology/webserver/config/Config.h"\n',
        "src/technology/webserver/config/Config.h": '#include "technology/webserver/Request.h"\n',
        "src/technology/webserver/filter/Filter.h": '#include "technology/webserver/report/Report.h"\n',
        "src/technology/webserver/report/Report.h": "",
        "src/technology/webserver/apache/Module.h": '#include "technology/webserver/iis/Module.h"\n',
        "src/technology/webserver/iis/Module.h": "",
        "src/technology/webserver/cache/Cache.h": '#include "technology/webserver/Request.h"\n',
    }, [], ["src/technology/webserver/apache/Module.h:1: technology -> technology (src/technology/webserver/iis/"
            "Module.h): web-server room apache may include only lower rooms than itself, not iis",
            "src/technology/webserver/cache/Cache.h:1: technology -> technology (src/technology/webserver/"
            "Request.h): web-server room cache or core is not in STACKS",
            "src/technology/webserver/config/Config.h:1: technology -> technology (src/technology/webserver/"
            "Request.h): web-server room config may include only lower rooms than itself, not core",
            "src/technology/webserver/filter/Filter.h:1: technology -> technology (src/technology/webserver/"
            "report/Report.h): web-server room filter may include",
            "src/technology/webserver/foundation/Options.h:1: technology -> technology (src/technology/webserver/"
            "config/Config.h): web-server room foundation may include"]),
    ("mainframe rooms in their order", {
        "src/technology/zagent/ZAgent.h": '#include "technology/zagent/proxy/ProxyZosAgent.h"\n',
        "src/technology/zagent/proxy/ProxyZosAgent.h": '#include "technology/zagent/listener/Listener.h"\n',
        "src/technology/zagent/listener/Listener.h": '#include "technology/zagent/processor/Ports.h"\n',
        "src/technology/zagent/processor/Ports.h": '#include "technology/zagent/protocol/Reader.h"\n',
        "src/technology/zagent/protocol/Reader.h": '#include "technology/zagent/handler/Handler.h"\n',
        "src/technology/zagent/handler/Handler.h": '#include "technology/zagent/zos/Clients.h"\n',
        "src/technology/zagent/zos/Clients.h": '#include "technology/zagent/model/Space.h"\n',
        "src/technology/zagent/model/Space.h": '#include "technology/zagent/context/Context.h"\n',
        "src/technology/zagent/context/Context.h":
            '#include "technology/zagent/model/Space.h"\n#include "technology/zagent/protocol/osr/outbound/Event.h"\n',
        "src/technology/zagent/protocol/osr/outbound/Event.h": '#include "technology/zagent/base/Type.h"\n',
        "src/technology/zagent/base/Type.h": "",
    }, [], []),
    ("mainframe room including a higher or a sibling room", {
        "src/technology/zagent/ZAgent.h": "",
        "src/technology/zagent/base/Type.h": '#include "technology/zagent/handler/threading/Command.h"\n',
        "src/technology/zagent/handler/threading/Command.h": '#include "technology/zagent/protocol/Error.h"\n',
        "src/technology/zagent/protocol/Error.h": "",
        "src/technology/zagent/protocol/osr/Conv.h": '#include "technology/zagent/model/util/Conv.h"\n',
        "src/technology/zagent/model/util/Conv.h": "",
        "src/technology/zagent/listener/Listener.h": '#include "technology/zagent/ZAgent.h"\n',
        "src/technology/zagent/simulator/Simulator.h": '#include "technology/zagent/proxy/Relay.h"\n',
        "src/technology/zagent/proxy/Relay.h": "",
    }, [], ["src/technology/zagent/base/Type.h:1: technology -> technology (src/technology/zagent/handler/threading/"
            "Command.h): mainframe room base may include only lower rooms than itself, not handler",
            "src/technology/zagent/handler/threading/Command.h:1: technology -> technology (src/technology/zagent/"
            "protocol/Error.h): mainframe room handler may include only lower rooms than itself, not processor",
            "src/technology/zagent/listener/Listener.h:1: technology -> technology (src/technology/zagent/ZAgent.h): "
            "mainframe room listener may include only lower rooms than itself, not agent",
            "src/technology/zagent/protocol/osr/Conv.h:1: technology -> technology (src/technology/zagent/model/util/"
            "Conv.h): mainframe room protocol/osr may include only lower rooms than itself, not model",
            "src/technology/zagent/simulator/Simulator.h:1: technology -> technology (src/technology/zagent/proxy/"
            "Relay.h): mainframe room simulator may include only lower rooms than itself, not proxy"]),
    ("mainframe room declaring a class of a higher room", {
        "src/technology/zagent/model/Space.h":
            "namespace zagent::processor {\nclass SpacePort;\n}\nnamespace zagent::base {\nclass Type;\n}\n"
            "namespace zagent::protocol::osr::communication {\nclass MessageHeader;\n}\n"
            "namespace util {\nclass Log;\n}\nnamespace zagent::model {\nclass Space;\n}\n",
        "src/technology/zagent/base/Count.h": "  namespace zagent {\nclass ZAgent;\n}\n",
        "src/technology/zagent/protocol/osr/communication/Header.h":
            "namespace zagent::context {\nclass Context;\n}\nnamespace zagent::protocol {\nclass Reader;\n}\n",
        "src/technology/zagent/protocol/Reader.h": "namespace zagent::processor {\nclass Processor;\n}\n",
        "src/technology/zagent/listener/Listener.h": "namespace zagent::handler::threading {\nclass Worker;\n}\n",
        "src/technology/webserver/foundation/Options.h": "namespace technology::ws {\nclass Request;\n}\n",
    }, [], ["src/technology/zagent/base/Count.h:1: technology -> namespace zagent: mainframe room base declares "
            "into the namespace of room agent",
            "src/technology/zagent/model/Space.h:1: technology -> namespace zagent::processor: mainframe room model "
            "declares into the namespace of room processor",
            "src/technology/zagent/protocol/osr/communication/Header.h:1: technology -> namespace zagent::context: "
            "mainframe room protocol/osr declares into the namespace of room model",
            "src/technology/zagent/protocol/osr/communication/Header.h:4: technology -> namespace zagent::protocol: "
            "mainframe room protocol/osr declares into the namespace of room processor"]),
    ("declaration into a higher room allowed by its row, and a row nothing needs", {
        "src/technology/zagent/model/Space.h": "namespace zagent::handler {\nclass Factory;\n}\n",
    }, [("src/technology/zagent/model/Space.h", "namespace zagent::handler", "a reason"),
        ("src/technology/zagent/model/Space.h", "namespace zagent::processor", "a reason")],
     ["check_layering.py: exception src/technology/zagent/model/Space.h -> namespace zagent::processor"]),
    ("runtimes below the technologies", {
        "src/technology/runtimes/dotnet/Config.cpp": '#include "technology/dotnet/Profiler.h"\n',
        "src/technology/dotnet/Profiler.h": "",
        "src/technology/shared/Environment.h": '#include "technology/runtimes/dotnet/Config.h"\n',
        "src/technology/runtimes/dotnet/Config.h": "",
    }, [], ["src/technology/runtimes/dotnet/Config.cpp:1: runtimes -> technology (src/technology/dotnet/Profiler.h): "
            "points up",
            "src/technology/shared/Environment.h:1: shared -> runtimes (src/technology/runtimes/dotnet/Config.h): "
            "points up"]),
    ("entry outside the entries' directory", {
        "src/technology/sdk/SDKAgentBootstrap.cpp": '#include "launcher/Entry.h"\n',
        "src/launcher/Entry.h": "",
    }, [], ["src/technology/sdk/SDKAgentBootstrap.cpp:1: technology -> launcher (src/launcher/Entry.h): points up"]),
    ("upward edge", {
        "src/platform/Files.cpp": '#include "platform/Files.h"\n#include "util/Path.h"\n',
        "src/platform/Files.h": "",
        "src/util/Path.h": "",
    }, [], ["src/platform/Files.cpp:2: platform -> util (src/util/Path.h): points up"]),
    ("technology including another", {
        "src/technology/java/Agent.cpp": '#include "technology/sdk/Kit.h"\n',
        "src/technology/sdk/Kit.h": '#include "technology/host/Host.h"\n',
        "src/technology/host/Host.h": "",
    }, [], ["src/technology/java/Agent.cpp:1: technology -> technology (src/technology/sdk/Kit.h): "
            "technology java may include only java",
            "src/technology/sdk/Kit.h:1: technology -> technology (src/technology/host/Host.h): "
            "technology sdk may include only sdk"]),
    ("Linux header outside platform", {
        "src/agent/Client.cpp": "#include <cstdio>\n  #  include <sys/stat.h>\n",
    }, [], ["src/agent/Client.cpp:2: agent -> <sys/stat.h>: Linux-only"]),
    ("exception used", {
        "src/agent/Agent.h": '#include "technology/shared/SharedAgent.h"\n',
        "src/technology/shared/SharedAgent.h": "",
    }, [EXCEPTION], []),
    ("unused exception", {
        "src/agent/Agent.h": '#include "util/Path.h"\n',
        "src/util/Path.h": "",
    }, [EXCEPTION], ["check_layering.py: exception src/agent/Agent.h -> src/technology/shared/SharedAgent.h"]),
    ("missing header", {
        "src/util/Path.cpp": '#include "util/Gone.h"\n',
    }, [], ['src/util/Path.cpp:1: util -> "util/Gone.h": no such file']),
]


class CheckLayering(unittest.TestCase):
    def test_cases(self):
        for name, files, exceptions, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as out:
                        out.write(text)
                violations = check(root, exceptions)
                self.assertEqual(len(violations), len(expected), violations)
                for line, start in zip(violations, expected):
                    self.assertTrue(line.startswith(start), (line, start))


if __name__ == "__main__":
    unittest.main()
