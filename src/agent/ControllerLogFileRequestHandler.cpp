/*
 * Holds a list of file descriptions behind a mutex and sends them over a connection.
 * setRemoteFiles takes over a new list in place of the held one, and writeRemoteFiles sends the
 * entries and removes them, so a list goes out once. The handler owns the entries it holds and
 * releases them through freeFileInfo once they are sent, replaced or left at destruction.
 */
#include "agent/ControllerLogFileRequestHandler.h"

#include "util/AutoLock.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace agent {

ControllerClient::ControllerLogFileRequestHandler::ControllerLogFileRequestHandler(util::Log* log,
                                                                                   apr_pool_t* pool)
    : LogFileRequestHandler(log) {
    remoteFiles_ = new FileInfoList();
    // A constructor that throws doesn't get its destructor run, so the list must be deleted here.
    try {
        remoteFilesLock_ = new util::Mutex(pool);
    } catch (...) {
        delete remoteFiles_;
        throw;
    }
}

ControllerClient::ControllerLogFileRequestHandler::~ControllerLogFileRequestHandler() {
    {
        // The inner block releases the lock before the mutex is deleted below.
        util::AutoLock<util::Mutex> guard(remoteFilesLock_);
        clearRemoteFiles();
    }
    delete remoteFiles_;
    delete remoteFilesLock_;
}

void ControllerClient::ControllerLogFileRequestHandler::clearRemoteFiles() {
    while (remoteFiles_->size() > 0) freeFileInfo(remoteFiles_->removeLast());
}

int32_t ControllerClient::ControllerLogFileRequestHandler::getRemoteFileCount() {
    util::AutoLock<util::Mutex> guard(remoteFilesLock_);
    return static_cast<int32_t>(remoteFiles_->size());
}

void ControllerClient::ControllerLogFileRequestHandler::writeRemoteFiles(util::Connection& connection) {
    util::AutoLock<util::Mutex> guard(remoteFilesLock_);
    while (FileInfoList::Node* node = remoteFiles_->first()) {
        apr_finfo_t* info = node->element;
        connection.writeString(info->fname != nullptr ? info->fname : info->name);
        connection.writeLong(info->ctime);
        connection.writeLong(info->mtime);
        connection.writeLong(info->size);
        // Removed only after all four writes, so an entry whose write throws stays in the list.
        remoteFiles_->remove(node);
        freeFileInfo(info);
    }
}

bool ControllerClient::ControllerLogFileRequestHandler::isRemoteFileName(const util::String& name) {
    if (name.indexOf('!') < 0) return false;
    if (util::Log::isLoggable(getLog(), util::Log::FINE)) {
        getLog()->log(util::Log::FINE, "isRemoteFileName: %s", name.c_str());
    }
    return true;
}

void ControllerClient::ControllerLogFileRequestHandler::setRemoteFiles(FileInfoList* files) {
    if (files == nullptr) return;
    {
        util::AutoLock<util::Mutex> guard(remoteFilesLock_);
        clearRemoteFiles();
        for (auto it = FileInfoList::Iterator(*files); it.hasNext();) {
            apr_finfo_t* info = it.next();
            try {
                remoteFiles_->add(info);
            } catch (...) {
                freeFileInfo(info);
            }
        }
    }
    // Deletes just the container; its entries now belong to remoteFiles_ or were freed when adding
    // them failed.
    delete files;
}

}  // namespace agent
