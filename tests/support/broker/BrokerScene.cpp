/*
 * Prepares the directories and environment variables a broker agent starts from, and supplies a
 * small flow and message to run through the driver. The constructor creates the directories first
 * and then sets the variables, which the scene holds as ScopedVariable objects for its lifetime.
 * agentLog reads back what was logged below the storage directory.
 */
#include "support/broker/BrokerScene.h"

#include <filesystem>

namespace testsupport::broker {

BrokerScene::BrokerScene(const std::string& collector) {
    std::filesystem::create_directories(workPath());
    std::filesystem::create_directories(storage());
    // The table below holds bare pointers, so these strings need names; c_str() of a temporary
    // would dangle once the table was built.
    const std::string storagePath = storage();
    const std::string work = workPath();
    const std::pair<const char*, const char*> settings[] = {
        {"QV_COLLECTOR", collector.c_str()}, {"QV_STORAGE", storagePath.c_str()}, {"QV_NOBOOTSTRAP", "true"},
        {"QV_LOGLEVELCON", "off"},           {"QV_LOGLEVELFILE", "finest"},       {"QV_WAIT", "1"},
        {"QV_AGENTNAME", nullptr},           {"QV_WSMBDEBUG", nullptr},           {"MQSI_WORKPATH", work.c_str()},
        {"MQSI_REGISTRY", nullptr}};
    for (const auto& setting : settings) {
        variables_.push_back(std::make_unique<ScopedVariable>(setting.first, setting.second));
    }
}

std::string BrokerScene::agentLog() const {
    std::string text;
    std::error_code error;
    // The error_code forms end the walk instead of throwing when the directory is missing or
    // cannot be opened, leaving the text gathered so far.
    for (auto it = std::filesystem::recursive_directory_iterator(storage(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 tests for a prefix only.
        if (it->is_regular_file() && name.rfind("qv_WebSphere_MB", 0) == 0) text += readWholeFile(it->path().string());
    }
    return text;
}

Flow BrokerScene::simpleFlow() {
    Flow flow;
    flow.input = &driver.node("ComIbmMQInputNode", "In", "Orders");
    flow.steps.push_back({&driver.node("ComIbmComputeNode", "Compute", "Orders"), false, 0});
    flow.steps.push_back({&driver.node("ComIbmMQOutputNode", "Out", "Orders"), true, 0});
    return flow;
}

// Builds new trees on each call, so what a flow does to one message does not show in the next.
std::unique_ptr<MessageTrees> BrokerScene::sampleTrees() {
    auto trees = std::make_unique<MessageTrees>();
    TreeElement& root = trees->message.root;
    root.name = u"Root";
    root.type = 1 << host::ELEMENT_TYPE_SHIFT;
    TreeElement& properties = root.add("Properties");
    properties.type = 1 << host::ELEMENT_TYPE_SHIFT;
    properties.add("MessageFormat").character("XML");
    TreeElement& body = root.add("XMLNSC");
    body.type = 1 << host::ELEMENT_TYPE_SHIFT;
    body.add("order").character("42");
    trees->localEnvironment.root.name = u"LocalEnvironment";
    trees->exceptionList.root.name = u"ExceptionList";
    trees->environment.root.name = u"Environment";
    return trees;
}

}  // namespace testsupport::broker
