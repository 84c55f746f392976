/*
 * Keeps a database of services as small files in a state directory and runs each started service
 * under a supervisor process of its own. startService forks the supervisor, which forks the
 * service process and holds it back until its pid, start time and arguments are on file. In the
 * new program runDispatcher finds its own pid in that record, takes the arguments and runs the
 * service main on a thread, while the calling thread turns SIGTERM into calls of the control
 * handler. Managers, supervisor and service then share their state through the files: status, stop
 * request and restart claims.
 */
#include "platform/ServiceControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/EventLog.h"
#include "platform/GuardedText.h"
#include "platform/StateFiles.h"
#include "platform/TextFields.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace platform {

namespace service {

namespace {

// Read by getStateDirectory and set by makeImage for the service process, so both sides agree on
// the directory.
constexpr const char* STATE_VARIABLE = "QV_SERVICE_STATE_DIR";
constexpr const char* DEFAULT_STATE_DIRECTORY = "/var/lib/quorvanel/services";
constexpr int32_t CONTROL_WAIT_MILLIS = 5000;
// The pause before a restart; a stop request that arrives during it still prevents the restart.
constexpr long RESTART_DELAY_MILLIS = 100;

GuardedText configuredDirectory;
// Guards injectedFailure and failingOperation, which setFailure changes together.
std::mutex failureMutex;
int32_t injectedFailure = 0;
std::string failingOperation;

int32_t failureOf(const char* operation) {
    std::lock_guard<std::mutex> lock(failureMutex);
    // An empty failingOperation matches every operation.
    if (injectedFailure == 0 || (!failingOperation.empty() && failingOperation != operation)) return OK;
    return injectedFailure;
}

// A status file: the status, the process that wrote or owns it and that process's start time.
struct StatusRecord {
    Status status;
    // The pid and the start time together identify a process, since the system may give the pid to
    // another process later.
    int64_t pid = 0;
    int64_t started = 0;
};

std::string pathOf(const std::string& name, const char* extension) {
    // The name goes into the path as it stands. It stays inside the directory because isValidName
    // refuses '/' and a leading dot, so a name has to be checked before it gets here.
    return getStateDirectory() + "/" + name + extension;
}

bool parseNumber(const std::string& text, int64_t& value) { return text::parseSigned(text, value); }

bool parseNumber32(const std::string& text, int32_t& value) {
    int64_t v = 0;
    // The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of
    // wrapping to a negative number. On failure value is left alone.
    if (!parseNumber(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Start time of a process in clock ticks since boot (field 22 of its stat), 0 when it is gone
// or a zombie.
int64_t processStartTime(int64_t pid) {
    if (pid <= 0) return 0;
    std::string text;
    if (!files::readBounded("/proc/" + std::to_string(pid) + "/stat", 4096, text)) return 0;
    // The second field is the program name in parentheses, which may itself hold blanks and ')'.
    // Counting therefore starts after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    std::vector<std::string> fields;
    text::splitFields(text.substr(close + 2), fields);
    // fields[0] is the state (field 3 of the line), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return 0;
    int64_t started = 0;
    return parseNumber(fields[19], started) ? started : 0;
}

bool isAlive(int64_t pid, int64_t started) {
    int64_t now = processStartTime(pid);
    // A recorded start time of 0 means it is not known; then any live process with this pid is
    // accepted.
    return now != 0 && (started == 0 || now == started);
}

std::string formatStatus(const StatusRecord& r) {
    std::ostringstream out;
    out << "state=" << r.status.state << "\ncontrolsAccepted=" << r.status.controlsAccepted
        << "\nwin32ExitCode=" << r.status.win32ExitCode
        << "\nserviceExitCode=" << r.status.serviceExitCode
        << "\ncheckPoint=" << r.status.checkPoint << "\nwaitHint=" << r.status.waitHint
        << "\npid=" << r.pid << "\nstarted=" << r.started << "\n";
    return out.str();
}

bool readStatusRecord(const std::string& name, StatusRecord& record) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!files::readFields(pathOf(name, ".status"), fields)) return false;
    // Filled apart from the caller's record, which changes only when every field was accepted.
    // Unknown keys are ignored and absent ones keep their defaults.
    StatusRecord r;
    for (const auto& [key, value] : fields) {
        bool ok = true;
        // The state is held to the range of the enum, 1 to 7.
        if (key == "state") ok = parseNumber32(value, r.status.state) && r.status.state >= STOPPED && r.status.state <= PAUSED;
        else if (key == "controlsAccepted") ok = parseNumber32(value, r.status.controlsAccepted);
        else if (key == "win32ExitCode") ok = parseNumber32(value, r.status.win32ExitCode);
        else if (key == "serviceExitCode") ok = parseNumber32(value, r.status.serviceExitCode);
        else if (key == "checkPoint") ok = parseNumber32(value, r.status.checkPoint);
        else if (key == "waitHint") ok = parseNumber32(value, r.status.waitHint);
        else if (key == "pid") ok = parseNumber(value, r.pid) && r.pid >= 0;
        else if (key == "started") ok = parseNumber(value, r.started) && r.started >= 0;
        if (!ok) return false;
    }
    record = r;
    return true;
}

bool writeStatusRecord(const std::string& name, const StatusRecord& record) {
    // Replaces the whole record, so a writer has to supply the pid and start time along with the
    // status.
    return files::writeAtomically(pathOf(name, ".status"), formatStatus(record));
}

// One "key=value" line per field, with a "dependency" line for each dependency in order. The
// values are not escaped, so they must hold no newline; isValidConfig sees to that.
std::string formatConfig(const Config& c) {
    std::string text = "name=" + c.name + "\ndisplayName=" + c.displayName + "\ncommandLine=" +
                       c.commandLine + "\naccount=" + c.account + "\ndescription=" +
                       c.description + "\nstartType=" + std::to_string(c.startType) + "\n";
    for (const std::string& d : c.dependencies) text += "dependency=" + d + "\n";
    return text;
}

// Applied before a configuration is first stored and again after it is read back, so both
// directions follow the same bounds.
bool isValidConfig(const Config& c) {
    if (!isValidName(c.name) || !isValidText(c.displayName, MAX_NAME_LENGTH) ||
        !isValidText(c.commandLine, MAX_COMMAND_LINE_LENGTH) || c.commandLine.empty() ||
        !isValidText(c.account, MAX_TEXT_LENGTH) || !isValidText(c.description, MAX_TEXT_LENGTH) ||
        c.startType < BOOT_START || c.startType > DISABLED ||
        c.dependencies.size() > MAX_DEPENDENCIES) {
        return false;
    }
    return std::all_of(c.dependencies.begin(), c.dependencies.end(), isValidName);
}

// OK, ERROR_SERVICE_DOES_NOT_EXIST, or ERROR_BAD_DATABASE for a damaged file.
int32_t readConfig(const std::string& name, Config& config) {
    std::string path = pathOf(name, ".service");
    struct stat info;
    // Only ENOENT means there is no such service. Any other trouble with the file ends as a
    // damaged entry, so createService does not take the name for free.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!files::readFields(path, fields)) return ERROR_BAD_DATABASE;
    Config c;
    for (const auto& [key, value] : fields) {
        if (key == "name") c.name = value;
        else if (key == "displayName") c.displayName = value;
        else if (key == "commandLine") c.commandLine = value;
        else if (key == "account") c.account = value;
        else if (key == "description") c.description = value;
        else if (key == "startType") { if (!parseNumber32(value, c.startType)) return ERROR_BAD_DATABASE; }
        else if (key == "dependency") c.dependencies.push_back(value);
        // Checked inside the loop so that a long file cannot grow the list far past the bound.
        if (c.dependencies.size() > MAX_DEPENDENCIES) return ERROR_BAD_DATABASE;
    }
    // The name inside must match the file name, so a file copied or renamed to another service's
    // name is not accepted as that service.
    if (c.name != name || !isValidConfig(c)) return ERROR_BAD_DATABASE;
    config = c;
    return OK;
}

int32_t check(const char* operation, const std::string& name) {
    // An injected failure comes before the check of the name.
    int32_t failure = failureOf(operation);
    if (failure != 0) return failure;
    return isValidName(name) ? OK : ERROR_INVALID_NAME;
}

// Reads the status; a state other than stopped whose process is gone reads as stopped.
StatusRecord currentStatus(const std::string& name) {
    StatusRecord record;
    // A missing or unreadable record gives the defaults, which mean stopped.
    if (!readStatusRecord(name, record)) return StatusRecord();
    if (record.status.state != STOPPED && !isAlive(record.pid, record.started)) {
        // Corrected only in the returned copy; the file keeps the old state. The pid and the exit
        // codes stay as recorded.
        record.status.state = STOPPED;
    }
    return record;
}

// The dispatcher of this process.
struct Dispatcher {
    // Guards the other members, which the dispatching thread, the service main and the control
    // handler may use at the same time.
    std::mutex mutex;
    std::string name;
    bool active = false;
    // Together with active and name it limits registerControlHandler to the time in which the
    // service main runs.
    bool inMain = false;
    ControlHandler handler = nullptr;
    // Set once the service has written a stopped status itself; runDispatcher then does not write
    // one over it.
    bool reportedStopped = false;
    // The process start time from the start request's record, repeated in each status written so
    // that isAlive keeps recognising the process.
    int64_t started = 0;
};

Dispatcher& dispatcher() {
    // Made on first use, which the language makes safe against several threads at once.
    static Dispatcher instance;
    return instance;
}

// A process has one dispatcher, so one fixed number serves as the handle; 0 is taken for no
// handle.
constexpr StatusHandle DISPATCHER_HANDLE = 1;

}  // namespace

void setStateDirectory(const std::string& path) { configuredDirectory.set(path); }

std::string getStateDirectory() {
    const std::string configured = configuredDirectory.get();
    if (!configured.empty()) return configured;
    const char* fromEnvironment = std::getenv(STATE_VARIABLE);
    // A variable that is set but empty counts as not set.
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
    return DEFAULT_STATE_DIRECTORY;
}

// A new error constant needs a case here, or its callers get an empty text.
std::string errorText(int32_t error) {
    switch (error) {
        case OK: return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
        case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_MORE_DATA: return "More data is available.";
        case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
        case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
        case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
        case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
        case ERROR_EXCEPTION_IN_SERVICE: return "An exception occurred in the service when handling the control request.";
        case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
        case ERROR_BAD_DATABASE: return "The database specified does not exist.";
        case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
        case ERROR_SERVICE_NOT_IN_EXE: return "The executable program that this service is configured to run in does not implement the service.";
        case ERROR_NONE_MAPPED: return "No mapping between account names and security IDs was done.";
        default: return "";
    }
}

bool isValidName(const std::string& name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files.
    if (name.empty() || name.size() > MAX_NAME_LENGTH || name[0] == ' ' || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr(" ._-()+", c) != nullptr;
        // strchr also finds the terminating zero of its list, so a zero byte in the name has to be
        // refused separately.
        if (!ok || c == '\0') return false;
    }
    return true;
}

bool isValidText(const std::string& text, size_t maxLength) {
    if (text.size() > maxLength) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and
        // being refused. Refusing newlines is what keeps one value on one line of the files.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Quotes may open and close in the middle of an argument, and an empty pair gives an empty
// argument: "/opt/a b/x" -n "" gives three, namely /opt/a b/x, -n and an empty one. There is no
// escape for a quote, and a tab does not separate. On failure arguments is left unchanged.
bool splitCommandLine(const std::string& commandLine, std::vector<std::string>& arguments) {
    std::vector<std::string> result;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            // Marks an argument as begun even when nothing follows between the quotes.
            inArgument = true;
        } else if (c == ' ' && !quoted) {
            // Several blanks in a row add nothing, because inArgument is false after the first.
            if (inArgument) result.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
        // Stops at the first argument over the limit instead of splitting the rest.
        if (result.size() > MAX_ARGUMENTS) return false;
    }
    if (quoted) return false;
    if (inArgument) result.push_back(current);
    if (result.size() > MAX_ARGUMENTS) return false;
    arguments.swap(result);
    return true;
}

int32_t createService(const Config& config) {
    int32_t error = check("createService", config.name);
    if (error != OK) return error;
    if (!isValidConfig(config)) return ERROR_INVALID_PARAMETER;
    if (!files::makeDirectories(getStateDirectory())) return ERROR_ACCESS_DENIED;
    Config existing;
    // A damaged entry also counts as existing, so creating a service never writes over it.
    if (readConfig(config.name, existing) != ERROR_SERVICE_DOES_NOT_EXIST) {
        return ERROR_SERVICE_EXISTS;
    }
    // The .service file is what makes a service exist. When the status cannot be written, the
    // configuration is taken back so that no half-made service remains.
    if (!files::writeAtomically(pathOf(config.name, ".service"), formatConfig(config)) ||
        !writeStatusRecord(config.name, StatusRecord())) {
        ::unlink(pathOf(config.name, ".service").c_str());
        return ERROR_ACCESS_DENIED;
    }
    return OK;
}

int32_t queryConfig(const std::string& name, Config& config) {
    int32_t error = check("queryConfig", name);
    // Most other operations read the configuration through this function, so a failure injected
    // for "queryConfig" makes them fail as well.
    return error != OK ? error : readConfig(name, config);
}

int32_t deleteService(const std::string& name) {
    if (int32_t failure = failureOf("deleteService")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    // Running, paused and pending services are refused alike, but one whose process is gone reads
    // as stopped and can be deleted.
    if (currentStatus(name).status.state != STOPPED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // The configuration goes first: once it is gone the service no longer exists, and the other
    // files are only leftovers, so their removal is not checked.
    if (::unlink(pathOf(name, ".service").c_str()) != 0) return ERROR_ACCESS_DENIED;
    ::unlink(pathOf(name, ".status").c_str());
    ::unlink(pathOf(name, ".start").c_str());
    ::unlink(pathOf(name, ".stop").c_str());
    ::unlink(pathOf(name, ".restarts").c_str());
    return OK;
}

int32_t changeStartType(const std::string& name, int32_t startType) {
    if (int32_t failure = failureOf("changeStartType")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    if (startType < BOOT_START || startType > DISABLED) return ERROR_INVALID_PARAMETER;
    config.startType = startType;
    return files::writeAtomically(pathOf(name, ".service"), formatConfig(config)) ? OK : ERROR_ACCESS_DENIED;
}

int32_t changeDependencies(const std::string& name, const std::vector<std::string>& dependencies) {
    if (int32_t failure = failureOf("changeDependencies")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    config.dependencies = dependencies;
    // Checks the number and the form of the names; whether services with those names exist is not
    // looked at.
    if (!isValidConfig(config)) return ERROR_INVALID_PARAMETER;
    return files::writeAtomically(pathOf(name, ".service"), formatConfig(config)) ? OK : ERROR_ACCESS_DENIED;
}

int32_t enumerate(std::vector<Entry>& services) {
    int32_t failure = failureOf("enumerate");
    if (failure != 0) return failure;
    std::vector<Entry> result;
    DIR* dir = ::opendir(getStateDirectory().c_str());
    if (dir == nullptr) {
        // A state directory that does not exist yet means that no service was ever created there,
        // which is an empty list and not an error.
        if (errno != ENOENT) return ERROR_ACCESS_DENIED;
        services.clear();
        return OK;
    }
    static const std::string extension = ".service";
    while (dirent* entry = ::readdir(dir)) {
        std::string file = entry->d_name;
        // A file named just ".service" has no service name and is passed over too.
        if (file.size() <= extension.size() ||
            file.compare(file.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        std::string name = file.substr(0, file.size() - extension.size());
        Config config;
        // A damaged entry is left out, so one bad file does not hide the other services.
        if (!isValidName(name) || readConfig(name, config) != OK) continue;
        Entry e;
        e.name = name;
        e.displayName = config.displayName;
        e.status = currentStatus(name).status;
        result.push_back(e);
    }
    ::closedir(dir);
    std::sort(result.begin(), result.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    services.swap(result);
    return OK;
}

int32_t queryStatus(const std::string& name, Status& status) {
    if (int32_t failure = failureOf("queryStatus")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    // The configuration was read only to tell an unknown service from a stopped one; currentStatus
    // would answer stopped for both.
    status = currentStatus(name).status;
    return OK;
}

int64_t monotonicMicros() {
    struct timespec now = {0, 0};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For 2 s and 500000000 ns this gives 2000000 + 500000 = 2500000.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

namespace {

// What a service process needs to run: its arguments and environment, made before a fork.
struct ServiceImage {
    // The strings have to outlive the fork and the exec, because spawnService passes pointers into
    // them.
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

bool makeImage(const Config& config, ServiceImage& image) {
    std::vector<std::string> argv;
    if (!splitCommandLine(config.commandLine, argv) || argv.empty()) return false;
    image.arguments = argv;
    image.environment.clear();
    const size_t length = std::strlen(STATE_VARIABLE);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The '=' is compared too, so that a variable whose longer name merely begins like this
        // one is kept.
        if (std::strncmp(*e, STATE_VARIABLE, length) == 0 && (*e)[length] == '=') continue;
        image.environment.emplace_back(*e);
    }
    // Passes on the directory in use here, which may come from setStateDirectory and so be unknown
    // to the environment.
    image.environment.push_back(std::string(STATE_VARIABLE) + "=" + getStateDirectory());
    return true;
}

// Forks the service process: it waits for one byte on go, then runs the image with its standard
// streams on /dev/null, in "/", with no signal blocked. Only async-signal-safe calls after the fork.
pid_t spawnService(ServiceImage& image, int go) {
    // Both pointer arrays are built before the fork, since allocating memory in the child of a
    // process with several threads could block on a lock held by a thread that the child does not
    // have. execve needs each to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : image.arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : image.environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t service = ::fork();
    // The parent gets the child's pid, or -1 when the fork failed; only the child goes on.
    if (service != 0) return service;
    char byte = 0;
    // Holds the new program back until its start is recorded. Otherwise runDispatcher could look
    // for its pid in the status file before it is there.
    if (::read(go, &byte, 1) != 1) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    if (::chdir("/") != 0) ::_exit(1);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A blocked signal stays blocked across execve, so without this the program could inherit a
    // mask that holds back SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Records the start request and the pending state of a new service process.
bool recordStart(const std::string& name, const std::string& request, pid_t service) {
    // Must run while the process still waits for its go byte. Its pid and start time do not change
    // with execve, so what is recorded here also fits the program that runs later.
    StatusRecord record;
    record.status.state = START_PENDING;
    record.status.waitHint = 2000;
    record.pid = service;
    record.started = processStartTime(service);
    // The request is written before the status, so a pending state on file already has its
    // arguments beside it.
    return files::writeAtomically(pathOf(name, ".start"), request) && writeStatusRecord(name, record);
}

std::string causeOf(int status) {
    if (WIFSIGNALED(status)) {
        // For a segmentation fault the text reads "signal 11 (SEGV)". Signals without an
        // abbreviation show "?".
        const char* abbreviation = ::sigabbrev_np(WTERMSIG(status));
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + (abbreviation != nullptr ? abbreviation : "?") + ")";
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

void reportAbnormalEnd(const std::string& name, const std::string& text) {
    eventlog::report(name, eventlog::ERROR, 1, ABNORMAL_END_EVENT, {name, text});
}

// The supervisor of one start of a service, a process of its own: it waits for the service
// process and, when it ends abnormally (a signal, a non-zero status) without a stop request,
// writes the cause to the event log and starts the service again, under the restart limit.
[[noreturn]] void supervise(const std::string& name, ServiceImage image, const std::string& request, pid_t service) {
    // Used through the file on each call, so restarts claimed by other processes of this start
    // count as well.
    SharedRestartLimit limit(name);
    for (;;) {
        int status = 0;
        while (::waitpid(service, &status, 0) < 0) {
            // An interrupted wait is repeated; any other error means there is no child left to
            // watch.
            if (errno != EINTR) ::_exit(1);
        }
        // Removing the file tests for the request and consumes it in one step, so it cannot affect
        // a later start.
        const bool stopRequested = ::unlink(pathOf(name, ".stop").c_str()) == 0;
        if (stopRequested || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) ::_exit(0);
        std::string text = "The service process " + std::to_string(service) + " ended abnormally: " + causeOf(status);
        Config config;
        // The configuration is read again for each restart, so the new process runs what is
        // installed now.
        if (readConfig(name, config) != OK || !makeImage(config, image)) {
            reportAbnormalEnd(name, text + "; not restarted: the service is no longer installed");
            ::_exit(0);
        }
        // The claim comes before the restart, so an attempt counts even if the program then fails
        // at once.
        if (!limit.claim(monotonicMicros())) {
            StatusRecord stopped = currentStatus(name);
            stopped.status.state = STOPPED;
            stopped.status.win32ExitCode = ERROR_PROCESS_ABORTED;
            writeStatusRecord(name, stopped);
            reportAbnormalEnd(name, text + "; not restarted: it was restarted " + std::to_string(RestartLimit::MAX_RESTARTS) +
                                        " times within 10 minutes and stays stopped until it is started again");
            ::_exit(0);
        }
        // The claim just made is already counted: with 2 left, this is restart 3 - 2 = 1 of 3.
        reportAbnormalEnd(name, text + "; restarting it (restart " +
                                    std::to_string(RestartLimit::MAX_RESTARTS - limit.left()) + " of at most " +
                                    std::to_string(RestartLimit::MAX_RESTARTS) + " within 10 minutes)");
        // 100 ms as nanoseconds, 100000000, which stays below the full second that tv_nsec may not
        // reach.
        struct timespec pause = {0, RESTART_DELAY_MILLIS * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        // Looks for a stop request once more, because one may have come during the pause, when
        // there was no process to signal.
        if (::unlink(pathOf(name, ".stop").c_str()) == 0) ::_exit(0);
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) ::_exit(1);
        service = spawnService(image, go[0]);
        ::close(go[0]);
        char byte = 1;
        // Writes the request again, since runDispatcher removed it when the earlier process took
        // it. The go byte comes last, after both files are in place.
        if (service < 0 || !recordStart(name, request, service) || ::write(go[1], &byte, 1) != 1) {
            reportAbnormalEnd(name, "The service could not be started again");
            ::_exit(1);
        }
        ::close(go[1]);
    }
}

}  // namespace

int32_t startService(const std::string& name, const std::vector<std::string>& arguments) {
    if (int32_t failure = failureOf("startService")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    // Pending and paused states also answer that the service is already running.
    if (currentStatus(name).status.state != STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    if (arguments.size() > MAX_ARGUMENTS) return ERROR_INVALID_PARAMETER;
    std::string request;
    for (const std::string& a : arguments) {
        if (!isValidText(a, MAX_COMMAND_LINE_LENGTH)) return ERROR_INVALID_PARAMETER;
        // isValidText has refused newlines, so one argument cannot add further lines to the
        // request.
        request += "argument=" + a + "\n";
    }
    ServiceImage image;
    if (!makeImage(config, image)) return ERROR_BAD_DATABASE;
    const std::string& program = image.arguments[0];
    // The path has to be absolute, because the service runs in "/" and execve does not search
    // PATH.
    if (program.empty() || program[0] != '/' || ::access(program.c_str(), X_OK) != 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    ::unlink(pathOf(name, ".stop").c_str());
    // A new start: a new restart bound.
    ::unlink(pathOf(name, ".restarts").c_str());

    // pidPipe brings back the pid of the service process, which is a grandchild's child and not
    // known here. goPipe carries the byte that lets that process run its program.
    int pidPipe[2];
    int goPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) return ERROR_SERVICE_NO_THREAD;
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return ERROR_SERVICE_NO_THREAD;
    }
    pid_t child = ::fork();
    if (child == 0) {
        // The intermediate child: its child, the supervisor, is left to init. The supervisor
        // is the only thread of its process, a copy of this one.
        ::setsid();
        pid_t supervisor = ::fork();
        // The intermediate child ends at once, so the supervisor passes to init and the caller has
        // only this short-lived child to wait for.
        if (supervisor != 0) ::_exit(supervisor > 0 ? 0 : 1);
        ::close(pidPipe[0]);
        ::close(goPipe[1]);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        // Closes every inherited descriptor except standard streams and the two pipe ends still
        // needed, by closing the ranges around them. With the ends at 5 and 8 these are 3 to 4, 6
        // to 7 and 9 upwards.
        const int keepLow = pidPipe[1] < goPipe[0] ? pidPipe[1] : goPipe[0];
        const int keepHigh = pidPipe[1] < goPipe[0] ? goPipe[0] : pidPipe[1];
        if (keepLow > 3) ::close_range(3, static_cast<unsigned>(keepLow - 1), 0);
        if (keepHigh > keepLow + 1) ::close_range(static_cast<unsigned>(keepLow + 1), static_cast<unsigned>(keepHigh - 1), 0);
        ::close_range(static_cast<unsigned>(keepHigh + 1), ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        pid_t service = spawnService(image, goPipe[0]);
        ::close(goPipe[0]);
        // Sent even when the fork failed; the caller then reads -1 and reports the error.
        int64_t value = service;
        const bool told = ::write(pidPipe[1], &value, sizeof(value)) == sizeof(value);
        ::close(pidPipe[1]);
        if (service <= 0 || !told) ::_exit(1);
        supervise(name, image, request, service);
    }
    ::close(pidPipe[1]);
    ::close(goPipe[0]);
    int64_t servicePid = 0;
    // The caller's own write end had to be closed first, or this read would not see the end of the
    // pipe if the supervisor died without writing.
    bool gotPid = child > 0 && ::read(pidPipe[0], &servicePid, sizeof(servicePid)) == sizeof(servicePid);
    ::close(pidPipe[0]);
    if (child > 0) {
        int ignored = 0;
        // Collects the intermediate child so that it does not remain a zombie of the caller; its
        // exit status adds nothing to what the pipe told.
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    if (!gotPid || servicePid <= 0) {
        ::close(goPipe[1]);
        return ERROR_SERVICE_NO_THREAD;
    }
    char go = 1;
    // The byte is sent only after the record is complete, which is the order runDispatcher relies
    // on.
    const bool released = recordStart(name, request, static_cast<pid_t>(servicePid)) && ::write(goPipe[1], &go, 1) == 1;
    ::close(goPipe[1]);
    if (!released) {
        ::unlink(pathOf(name, ".start").c_str());
        return ERROR_ACCESS_DENIED;
    }
    return OK;
}

int32_t controlService(const std::string& name, int32_t control, Status& status) {
    if (int32_t failure = failureOf("controlService")) return failure;
    Config config;
    int32_t error = queryConfig(name, config);
    if (error != OK) return error;
    StatusRecord record = currentStatus(name);
    // Set before the checks that follow, so the caller gets the current status along with a
    // refusal too.
    status = record.status;
    if (control != CONTROL_STOP && control != CONTROL_SHUTDOWN) {
        // Neither answer sends anything to the service process.
        return record.status.state == STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The supervisor does not start again a service that ends after a stop request, nor one
    // whose restart is still to come.
    files::writeAtomically(pathOf(name, ".stop"), "");
    if (record.status.state == STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (record.status.state != RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (::kill(static_cast<pid_t>(record.pid), SIGTERM) != 0) {
        // Apart from missing permission, the usual reason is that the process has ended since its
        // status was read.
        return errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    }
    // At most 5000 / 10 = 500 looks at the status, with a pause of 10 ms after each.
    for (int32_t waited = 0; waited < CONTROL_WAIT_MILLIS; waited += 10) {
        record = currentStatus(name);
        // Any state but running ends the wait, so a service that reports stop pending is answered
        // for without waiting for its end.
        if (record.status.state != RUNNING) {
            status = record.status;
            return OK;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    status = record.status;
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

int32_t runDispatcher(const std::string& name, ServiceMain main) {
    int32_t error = check("runDispatcher", name);
    if (error != OK) return error;
    if (main == nullptr) return ERROR_INVALID_PARAMETER;
    StatusRecord record;
    // The pid in the record has to be this process, so a program started by hand finds no request
    // to take even while a start is pending.
    if (!readStatusRecord(name, record) || record.status.state != START_PENDING ||
        record.pid != ::getpid()) {
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    files::readFields(pathOf(name, ".start"), fields);
    ::unlink(pathOf(name, ".start").c_str());
    // The service name is the first argument and does not count towards the limit: the test lets
    // the list grow to 1 + 256 = 257 entries.
    std::vector<std::string> arguments{name};
    for (const auto& [key, value] : fields) {
        if (key == "argument" && arguments.size() <= MAX_ARGUMENTS) arguments.push_back(value);
    }

    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // One process runs one dispatcher at a time.
        if (d.active) return ERROR_SERVICE_ALREADY_RUNNING;
        d.name = name;
        d.active = true;
        d.inMain = true;
        d.handler = nullptr;
        d.reportedStopped = false;
        d.started = record.started;
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    // Blocked before the service thread is made, because a thread inherits the mask of its
    // creator. SIGTERM then stays pending for sigtimedwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &term, &previous);

    std::atomic<bool> mainDone{false};
    std::thread serviceThread;
    try {
        // The thread refers to locals of this function, among them the argument strings behind
        // argv, so it has to be joined before the function returns.
        serviceThread = std::thread([&]() {
            std::vector<char*> argv;
            for (std::string& a : arguments) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            main(static_cast<int32_t>(arguments.size()), argv.data());
            mainDone.store(true);
        });
    } catch (const std::exception&) {
        // Without a thread the service never began, so the mask and the active mark are put back
        // before the error is returned.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        std::lock_guard<std::mutex> lock(d.mutex);
        d.active = false;
        return ERROR_SERVICE_NO_THREAD;
    }

    // Waits for the signal in slices of 50 ms, so that the loop notices the end of the service
    // main even when no signal arrives.
    struct timespec slice = {0, 50 * 1000 * 1000};
    while (!mainDone.load()) {
        if (sigtimedwait(&term, nullptr, &slice) == SIGTERM) {
            ControlHandler handler;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                // Copied under the lock but called without it: a handler will usually call
                // setStatus, which takes the same mutex and would deadlock.
                handler = d.handler;
            }
            // Stop and shutdown both arrive as SIGTERM, so the handler is told CONTROL_STOP for
            // either. Before a handler is registered the signal is dropped.
            if (handler != nullptr) handler(CONTROL_STOP);
        }
    }
    serviceThread.join();
    struct timespec none = {0, 0};
    // Takes any SIGTERM still pending. Left there, it would be delivered as soon as the old mask
    // is restored and could end the process before the final status is written.
    while (sigtimedwait(&term, nullptr, &none) == SIGTERM) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    bool reportedStopped;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        reportedStopped = d.reportedStopped;
        d.active = false;
        d.inMain = false;
        d.handler = nullptr;
    }
    if (!reportedStopped) {
        // Keeps the exit codes of the last status on file and changes the state to stopped, for a
        // service main that returned without reporting its end.
        StatusRecord stopped;
        readStatusRecord(name, stopped);
        stopped.status.state = STOPPED;
        stopped.pid = ::getpid();
        stopped.started = record.started;
        writeStatusRecord(name, stopped);
    }
    return OK;
}

StatusHandle registerControlHandler(const std::string& name, ControlHandler handler,
                                    int32_t* error) {
    int32_t failure = check("registerControlHandler", name);
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Checked under the lock, so the dispatcher cannot finish between this test and the storing of
    // the handler.
    if (failure == OK && (!d.active || !d.inMain || d.name != name)) {
        failure = ERROR_SERVICE_NOT_IN_EXE;
    }
    if (failure == OK && handler == nullptr) failure = ERROR_INVALID_PARAMETER;
    if (error != nullptr) *error = failure;
    if (failure != OK) return 0;
    // A later registration replaces the earlier handler.
    d.handler = handler;
    return DISPATCHER_HANDLE;
}

int32_t setStatus(StatusHandle handle, const Status& status) {
    int32_t failure = failureOf("setStatus");
    if (failure != 0) return failure;
    // Refuses a state that readStatusRecord would not accept when reading the file back.
    if (status.state < STOPPED || status.state > PAUSED) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = dispatcher();
    // Held during the write as well, so that statuses set from several threads reach the file one
    // after the other.
    std::lock_guard<std::mutex> lock(d.mutex);
    if (handle != DISPATCHER_HANDLE || !d.active) return ERROR_INVALID_PARAMETER;
    StatusRecord record;
    record.status = status;
    record.pid = ::getpid();
    record.started = d.started;
    if (!writeStatusRecord(d.name, record)) return ERROR_ACCESS_DENIED;
    // Only after a successful write; otherwise runDispatcher still has to record the end.
    if (status.state == STOPPED) d.reportedStopped = true;
    return OK;
}

// Claims at 0 s and 200 s are granted. At 700 s the first is older than 600 s and drops out,
// leaving two. One at 750 s makes three within the window and is granted too, but uses the bound
// up, and every later claim is refused.
bool RestartLimit::claim(int64_t now) {
    if (exhausted_) return false;
    while (!recent_.empty() && now - recent_.front() > WINDOW_MICROS) recent_.pop_front();
    recent_.push_back(now);
    if (static_cast<int32_t>(recent_.size()) >= MAX_RESTARTS) exhausted_ = true;
    return true;
}

std::string RestartLimit::save() const {
    std::string text = std::string("exhausted=") + (exhausted_ ? "1" : "0") + "\n";
    for (int64_t claimed : recent_) text += "claim=" + std::to_string(claimed) + "\n";
    return text;
}

bool RestartLimit::load(const std::string& text) {
    // Parsed into locals, so that text refused halfway leaves the limit as it was.
    std::deque<int64_t> recent;
    bool exhausted = false;
    bool flagSeen = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "exhausted=0" || line == "exhausted=1") {
            exhausted = line.back() == '1';
            flagSeen = true;
            continue;
        }
        int64_t value = 0;
        if (line.compare(0, 6, "claim=") != 0 || !parseNumber(line.substr(6), value)) return false;
        recent.push_back(value);
    }
    // Text without the flag line is refused, which includes empty text; RestartRecord::read deals
    // with an empty file before it gets here.
    if (!flagSeen || static_cast<int32_t>(recent.size()) > MAX_RESTARTS) return false;
    recent_ = std::move(recent);
    exhausted_ = exhausted;
    return true;
}

namespace {

// The shared record of a start's restarts, open and locked for one process at a time.
class RestartRecord {
public:
    explicit RestartRecord(const std::string& name) {
        if (!files::makeDirectories(getStateDirectory())) return;
        // Closed on exec, so that a program started meanwhile does not keep the descriptor and
        // with it the lock.
        fd_ = ::open(pathOf(name, ".restarts").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits until no other process holds the record. Without the lock the record counts as not
        // open, and read and write then answer false.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RestartRecord() {
        if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    }
    RestartRecord(const RestartRecord&) = delete;
    RestartRecord& operator=(const RestartRecord&) = delete;

    // An empty record is a start without restarts yet.
    bool read(RestartLimit& limit) const {
        if (fd_ < 0) return false;
        std::string text;
        char chunk[256];
        for (;;) {
            // Reads from the length gathered so far, so short reads continue where they stopped
            // and the file position does not matter.
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            text.append(chunk, static_cast<size_t>(n));
            // A record holds one flag and a few claims, so more than 4096 bytes cannot be one.
            if (text.size() > 4096) return false;
        }
        return text.empty() || limit.load(text);
    }
    bool write(const RestartLimit& limit) const {
        const std::string text = limit.save();
        // Emptied first, so that a shorter text leaves no tail of the older one behind.
        return fd_ >= 0 && ::ftruncate(fd_, 0) == 0 &&
               ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }

private:
    int fd_ = -1;
};

}  // namespace

bool SharedRestartLimit::claim(int64_t now) {
    // Holds the lock until the function returns. Reading, claiming and writing are thus one step
    // for the other processes, and two of them cannot both take the last restart.
    RestartRecord record(name_);
    RestartLimit limit;
    if (!record.read(limit)) return false;
    if (!limit.claim(now)) return false;
    // A claim counts as granted only once it is stored; otherwise the other processes would not
    // know of it.
    return record.write(limit);
}

int32_t SharedRestartLimit::left() const {
    RestartRecord record(name_);
    RestartLimit limit;
    return record.read(limit) ? limit.left() : 0;
}

int32_t lookupAccount(const std::string& account) {
    int32_t failure = failureOf("lookupAccount");
    if (failure != OK) return failure;
    // Compared exactly, with case; the doubled backslash is a single one in the name.
    return account == "LocalSystem" || account == "NT AUTHORITY\\LocalService" ? OK : ERROR_NONE_MAPPED;
}

void setFailure(int32_t error, const char* operation) {
    std::lock_guard<std::mutex> lock(failureMutex);
    injectedFailure = error;
    // A null operation is kept as the empty string, which failureOf takes to mean every operation.
    failingOperation = operation != nullptr ? operation : "";
}

}  // namespace service

}  // namespace platform
