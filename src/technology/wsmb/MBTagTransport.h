// The tag in message headers: finding and creating elements of the broker's message trees,
// reading a received tag, the MQ link identifier, writing the tag into an outgoing message, the
// HTTP input header of a web-service input node, and the node handlers that do these for each
// node kind (their rows in NodeKinds.cpp).
//
// Threads: the broker's flow threads, any number at once; the object holds no state of its own,
// each flow thread keeps the local texts of the MQ names it met last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/MessagingNodeAttachment.h"
#include "platform/host/Broker.h"
#include "technology/wsmb/MBException.h"
#include "util/String.h"

namespace technology::wsmb {

class MBAgent;
class MBChainlet;

// A path of element names walked from a tree's root.
using ElementPath = std::vector<const platform::host::broker::BrokerChar*>;

// The elements that carry the tag and the messaging identities.
inline const ElementPath rfh2TagPath = {u"MQRFH2", u"usr", u"qvdTraceTagInfo"};
inline const ElementPath rfh2JmsPath = {u"MQRFH2", u"jms"};
inline const ElementPath rfh2DestinationPath = {u"MQRFH2", u"jms", u"Dst"};
inline const ElementPath jmsTagPath = {u"JMSTransport", u"Transport_Folders", u"Application_Properties",
                                       u"qvdTraceTagInfo"};
inline const ElementPath jmsDestinationPath = {u"JMSTransport", u"Transport_Folders", u"Header_Values",
                                               u"JMSDestination"};
inline const ElementPath httpInputTagPath = {u"HTTPInputHeader", u"X-Quorvanel"};
inline const ElementPath httpInputHeaderPath = {u"HTTPInputHeader"};
inline const ElementPath httpRequestHeaderPath = {u"HTTPRequestHeader"};
inline const ElementPath httpRequestTagPath = {u"HTTPRequestHeader", u"X-quorVanel"};
inline const ElementPath mqmdPath = {u"MQMD"};
inline const ElementPath writtenMqDestinationPath = {u"WrittenDestination", u"MQ", u"DestinationData"};
inline const ElementPath writtenJmsDestinationPath = {u"WrittenDestination", u"JMS", u"DestinationData",
                                                      u"destinationName"};

// Link kinds of paths and links: a tag in an HTTP header, a tag as a message property, an MQ
// message identity.
constexpr uint8_t LINK_KIND_HTTP = 1;
constexpr uint8_t LINK_KIND_PROPERTY = 2;
constexpr uint8_t LINK_KIND_MQ = 8;
// The largest MQ link identifier: kind byte, message and correlation id (255 bytes together),
// queue manager and queue name (255 bytes each) with their terminators.
constexpr int32_t MQ_LINK_ID_SIZE = 768;

class MBTagTransport {
public:
    explicit MBTagTransport(MBAgent& agent) : agent_(agent) {}

    // Walks path from tree's root, searching each element's children by name from the first (or,
    // with fromLast, the last) child. With create, a missing element is made: from the first, the
    // path's first name with withParser as a folder of its parser right after the root's "MQMD",
    // else after its "Properties", else as the root's first child, other names as first children;
    // from the last, as last children (the first name with its parser when withParser). Null when a
    // name is missing and create is clear. A failing call is logged with the path and raised as
    // MBException; an unknown folder name raises MBAgentException.
    platform::host::broker::Element* findElement(platform::host::broker::Message* tree, const ElementPath& path,
                                                 bool create, bool fromLast, bool withParser);
    // The parser class of a top-level folder; an unknown name is logged at severe and raises
    // MBAgentException "Unknown root element type".
    const platform::host::broker::BrokerChar* getParserName(const platform::host::broker::BrokerChar* folder);
    // Reads the tag text of element (none: nothing) and continues the path from it with kind; the
    // text "NULL" or a tag the core refuses leaves the chainlet unstarted. Throws MBException.
    void startPathFromTagElement(MBChainlet& chainlet, platform::host::broker::Element* element,
                                 const util::String& pathName, const util::String& pathText, uint8_t kind);
    // The MQ link identifier into buffer (MQ_LINK_ID_SIZE bytes): 0x01, message id, correlation id,
    // queue manager name and queue name (without trailing spaces, each terminated); the queue
    // manager is the agent's when queueManager is null or empty. The attachment gets both names,
    // messaging type 8 and value 0. The identifier's length. Throws MBException.
    int32_t buildMqLinkId(agent::MessagingNodeAttachment& attachment, uint8_t* buffer,
                          platform::host::broker::Element* messageId, platform::host::broker::Element* correlationId,
                          platform::host::broker::Element* queueManager, platform::host::broker::Element* queue);
    // Writes the chainlet's tag text into element and sends the matching link; nothing when the
    // element is missing (a warning) or the path is not started. Throws MBException.
    void insertTag(MBChainlet& chainlet, platform::host::broker::Element* element, bool asynchronous, uint8_t kind);
    // Fills the chainlet's web-request entry attachment from the message's "HTTPInputHeader"
    // folder and adds it to the chainlet's attachments; the request URL goes into pathText.
    // Nothing without the folder; an empty test request is ignored. Throws MBException.
    void readHttpInputHeader(MBChainlet& chainlet, platform::host::broker::Message* message, util::String& pathText);

    // The destination text at path of message into the chainlet's entry attachment (messaging
    // type 0, value 0, inbound as given), which joins the chainlet's attachments; nothing without
    // the element. Throws MBException.
    void recordEntryDestination(MBChainlet& chainlet, platform::host::broker::Message* message, const ElementPath& path,
                                bool inbound);

    // Input handlers: the received tag (or MQ identity) continues the sender's path, the entry
    // attachments are filled. Throw MBException.
    void inputComIbmMQInputNodePreEnter(MBChainlet& chainlet, platform::host::broker::Message* message,
                                        const util::String& pathName, util::String& pathText);
    void inputComIbmJMSClientInputNodePreEnter(MBChainlet& chainlet, platform::host::broker::Message* message,
                                               const util::String& pathName, util::String& pathText);
    void inputComIbmSOAPInputNodePreEnter(MBChainlet& chainlet, platform::host::broker::Message* message,
                                          const util::String& pathName, util::String& pathText);
    // Output and request handlers: the tag into the outgoing message with its link, or the MQ
    // identity of the written message as the node's exit attachment. Throw MBException.
    void propagatedComIbmMQOutputNodePreEnter(MBChainlet& chainlet, platform::host::broker::Message* message);
    void propagatedComIbmMQOutputNodePostEnter(MBChainlet& chainlet, platform::host::broker::Message* message);
    void outputComIbmMQOutputNode(MBChainlet& chainlet, platform::host::broker::Message* localEnvironment);
    void propagatedComIbmJMSClientOutputNodePostEnter(MBChainlet& chainlet, platform::host::broker::Message* message);
    void nodeCompletionComIbmJMSClientOutputNodePreExit(MBChainlet& chainlet,
                                                        platform::host::broker::Message* localEnvironment);
    void propagatedComIbmPSServiceNodePreEnter(MBChainlet& chainlet, platform::host::broker::Message* message);
    void propagatedComIbmPSServiceNodePostEnter(MBChainlet& chainlet, platform::host::broker::Message* message);
    void propagatedComIbmSOAPRequestNodePostEnter(MBChainlet& chainlet, platform::host::broker::Message* message,
                                                  platform::host::broker::Node* node, bool synchronous);
    void propagatedComIbmWSRequestNodePostEnter(MBChainlet& chainlet, platform::host::broker::Message* message);

private:
    // The two names of an MQ link identifier as written into it; they point into names of the
    // flow thread's or into agentManager, and stay valid while the thread converts no other name.
    struct MqLinkNames {
        const char* manager = "";
        const char* queue = "";
        char agentManager[LOCAL_TEXT_SIZE];
    };
    // buildMqLinkId, also answering the two names as written (a missing id element contributes
    // no bytes).
    int32_t buildMqLinkId(agent::MessagingNodeAttachment& attachment, uint8_t* buffer,
                          platform::host::broker::Element* messageId, platform::host::broker::Element* correlationId,
                          platform::host::broker::Element* queueManager, platform::host::broker::Element* queue,
                          MqLinkNames& names);
    // The agent's queue manager name without trailing spaces, in names.agentManager.
    const char* agentQueueManager(MqLinkNames& names);
    // Whether the tag read into binary (length bytes) is one a path can continue from: of this
    // agent's collector, with a tag id, not marked dropped.
    bool isContinuableTag(const uint8_t* binary, int32_t length);
    // The MQ input's linked root path from the message's MQ identity (message id, correlation
    // id, source queue) with the identity as entry attachment; a warning without one. Throws
    // MBException.
    void startLinkedMqPath(MBChainlet& chainlet, platform::host::broker::Message* message, const util::String& pathName,
                           util::String& pathText);
    // The one warning for a received tag that is not taken.
    void refuseTag();
    // The child of element named name, or null; throws MBException.
    platform::host::broker::Element* childNamed(platform::host::broker::Element* element,
                                                const platform::host::broker::BrokerChar* name);
    // The path text of an MQ input into pathText: the agent's queue manager, "/", the source
    // queue without its padding. Throws MBException.
    void mqInputPathText(platform::host::broker::Element* sourceQueue, util::String& pathText);

    MBAgent& agent_;
};

}  // namespace technology::wsmb
