/*
 * Passes requests of the message handlers on to the agent and its controller: registrations of the
 * agent's own transformations, and log listings and log files from the mainframe side.
 */
#include "technology/zagent/handler/HandlerAgent.h"

#include "agent/Agent.h"
#include "agent/Controller.h"

namespace zagent::handler {

int32_t HandlerAgent::registerTransformation(const util::StringParam& className, const util::StringParam& methodName,
                                             const util::ArrayList<agent::CaptureType>* captureTypes,
                                             const std::vector<std::string>& technologyNames) {
    std::vector<util::StringParam> texts;
    texts.reserve(technologyNames.size());
    for (const std::string& name : technologyNames) {
        texts.push_back(util::StringParam{name.data(), static_cast<int32_t>(name.size()), 367});
    }
    // Pointers are taken only once texts is filled, as a growing vector could move its elements
    // and leave them dangling. Without technology names the agent gets null rather than an empty
    // list.
    util::ArrayList<const util::StringParam*> pointers;
    for (const util::StringParam& text : texts) pointers.add(&text);
    // Request 24 carries the method as its first text and the class as its second.
    return getAgent()->registerTransformation(className, methodName, captureTypes, 0, 0,
                                              pointers.size() != 0 ? &pointers : nullptr, nullptr);
}

void HandlerAgent::sendLogFileList(const agent::LogFileRequestHandler::FileInfoList& files) {
    agent::Controller* controller = getAgent()->getController();
    if (controller != nullptr) controller->sendLogFileList(files);
}

void HandlerAgent::wakeMainThread(const util::Bin& file) {
    agent::Controller* controller = getAgent()->getController();
    // Without a controller the file is dropped and the caller is not told, as with a listing in
    // sendLogFileList.
    if (controller != nullptr) controller->wakeMainThread(file);
}

}  // namespace zagent::handler
