// Services of the system: a service database of our own in files under a state directory, the
// start of a service as a process of its own, its stop through SIGTERM to the recorded process,
// and a dispatcher that runs a service's entry on a thread and hands it its control requests.
//
// Layout of the state directory (0755, files 0644, S1): "<name>.service" holds one service's
// configuration, "<name>.status" its status (written by the starter and by the service process),
// "<name>.start" the arguments of the pending start request. Every name, command line and field
// is checked when it is stored and again when it is read back (bounded lengths, no control
// characters, names without path separators), so a damaged file gives an error, never a path
// outside the directory or an unbounded read.
//
// Errors are the numbers of the platform the framework was written for, so that its messages
// keep their codes; serviceErrorText gives their texts. Thread-safe: every call works on files;
// two processes writing one service's status at once leave one whole version of it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace platform {

namespace service {

enum State : int32_t {
    STOPPED = 1,
    START_PENDING = 2,
    STOP_PENDING = 3,
    RUNNING = 4,
    CONTINUE_PENDING = 5,
    PAUSE_PENDING = 6,
    PAUSED = 7,
};

enum StartType : int32_t {
    BOOT_START = 0,
    SYSTEM_START = 1,
    AUTO_START = 2,
    DEMAND_START = 3,
    DISABLED = 4,
};

enum Control : int32_t {
    CONTROL_STOP = 1,
    CONTROL_PAUSE = 2,
    CONTROL_CONTINUE = 3,
    CONTROL_INTERROGATE = 4,
    CONTROL_SHUTDOWN = 5,
};

// Error numbers.
constexpr int32_t OK = 0;
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_ACCESS_DENIED = 5;
constexpr int32_t ERROR_INVALID_PARAMETER = 87;
constexpr int32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int32_t ERROR_INVALID_NAME = 123;
constexpr int32_t ERROR_MORE_DATA = 234;
constexpr int32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr int32_t ERROR_SERVICE_NO_THREAD = 1054;
constexpr int32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr int32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr int32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr int32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr int32_t ERROR_SERVICE_EXISTS = 1073;
constexpr int32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr int32_t ERROR_NONE_MAPPED = 1332;
constexpr int32_t ERROR_BAD_DATABASE = 1065;
constexpr int32_t ERROR_PROCESS_ABORTED = 1067;

// The event the supervisor writes for an abnormal end of a service process (type error,
// category 1, source and first string the service name, second string the cause and what
// followed).
constexpr int32_t ABNORMAL_END_EVENT = 1015;

// Bounds of what the database stores.
constexpr size_t MAX_NAME_LENGTH = 256;
constexpr size_t MAX_COMMAND_LINE_LENGTH = 8191;
constexpr size_t MAX_TEXT_LENGTH = 1024;
constexpr size_t MAX_DEPENDENCIES = 64;
constexpr size_t MAX_ARGUMENTS = 256;

struct Config {
    std::string name;
    std::string displayName;
    std::string commandLine;  // the program path (double-quoted when it holds blanks) and its arguments
    std::string account;
    std::string description;
    int32_t startType = DEMAND_START;
    std::vector<std::string> dependencies;
};

struct Status {
    int32_t state = STOPPED;
    int32_t controlsAccepted = 0;
    int32_t win32ExitCode = 0;
    int32_t serviceExitCode = 0;
    int32_t checkPoint = 0;
    int32_t waitHint = 0;
};

struct Entry {
    std::string name;
    std::string displayName;
    Status status;
};

// The state directory: the value set here, else the environment variable QV_SERVICE_STATE_DIR,
// else "/var/lib/quorvanel/services". Created (with its parents) when a service is created.
void setStateDirectory(const std::string& path);
std::string getStateDirectory();

// The text for an error number, empty for a number without one.
std::string errorText(int32_t error);

// Names: 1 to 256 characters of letters, digits, blanks and "._-()+", not beginning with a blank
// or a dot. Text fields: bounded, without control characters.
bool isValidName(const std::string& name);
bool isValidText(const std::string& text, size_t maxLength);

// Splits a command line into arguments: blanks separate, double quotes group (and are removed).
// False when a quote is not closed or there are more than MAX_ARGUMENTS arguments.
bool splitCommandLine(const std::string& commandLine, std::vector<std::string>& arguments);

// The database. Each answers OK or an error number.
int32_t createService(const Config& config);
int32_t queryConfig(const std::string& name, Config& config);
int32_t deleteService(const std::string& name);  // refused (ERROR_SERVICE_CANNOT_ACCEPT_CTRL) unless stopped
int32_t changeStartType(const std::string& name, int32_t startType);
int32_t changeDependencies(const std::string& name, const std::vector<std::string>& dependencies);
int32_t enumerate(std::vector<Entry>& services);  // every service, in name order

// The status; a pending or running state whose process is gone reads as stopped.
int32_t queryStatus(const std::string& name, Status& status);

// Starts a stopped service: records the start request and its arguments, starts the program of
// its command line as a process of its own (new session, standard streams on /dev/null, working
// directory "/") and answers with the status start pending. The program must call
// runDispatcher, which takes the request. A supervisor process watches this start of the
// service: when the service process ends by a signal or with a non-zero status, and no stop was
// requested, it writes ABNORMAL_END_EVENT with the cause and starts the program again with the
// same request, at most as often as a RestartLimit grants; past that the service stays stopped
// (exit code ERROR_PROCESS_ABORTED) until it is started again.
int32_t startService(const std::string& name, const std::vector<std::string>& arguments);
// Sends a control: stop and shutdown reach the service process as SIGTERM (recorded first, so
// that its end is not taken for a failure); the call waits up to
// 5 seconds for the service to leave the running state, as a manager waits for its control
// handler. Other controls answer ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
int32_t controlService(const std::string& name, int32_t control, Status& status);

// Dispatcher (in the service process).
using ServiceMain = void (*)(int32_t argc, char** argv);
using ControlHandler = void (*)(int32_t control);
using StatusHandle = intptr_t;  // 0 is no handle

// Runs the service: only in a process that startService started for this name (otherwise
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT). Blocks SIGTERM in the calling thread, calls main on
// a thread of its own with the start request's arguments (the first is the service name), and
// calls the registered control handler on the calling thread for each SIGTERM. Answers OK once
// main has returned and the service reported itself stopped (or main returned without a status
// handle).
int32_t runDispatcher(const std::string& name, ServiceMain main);
// Only from the service main that the dispatcher runs for this name; 0 with *error set otherwise.
StatusHandle registerControlHandler(const std::string& name, ControlHandler handler,
                                    int32_t* error);
int32_t setStatus(StatusHandle handle, const Status& status);

// The bound on restarts that the start of a service sets: at most MAX_RESTARTS within
// WINDOW_MICROS. The restart that fills the window uses the bound up: every later one is refused
// until the service is started again (a new limit). Times are microseconds of the caller's clock.
// Not thread-safe: one owner.
class RestartLimit {
public:
    static constexpr int32_t MAX_RESTARTS = 3;
    static constexpr int64_t WINDOW_MICROS = 600LL * 1000000;

    // True when a restart at now is within the bound; it is counted then.
    bool claim(int64_t now);
    // The restarts still granted (0 once the bound is used up), judged at the last claim.
    int32_t left() const { return exhausted_ ? 0 : MAX_RESTARTS - static_cast<int32_t>(recent_.size()); }
    bool exhausted() const { return exhausted_; }

    // The limit as text ("exhausted=<0|1>" and one "claim=<time>" line per claim), and back:
    // false (the limit unchanged) for text that is not such.
    std::string save() const;
    bool load(const std::string& text);

private:
    std::deque<int64_t> recent_;  // the claims within the window of the last one
    bool exhausted_ = false;
};

// The restart bound of one start of a service, shared by the processes of that start: the
// supervisor, which starts the service process again after an abnormal end, and the service
// process, whose launcher starts its agent again when a run asks for it. Together they restart
// at most RestartLimit::MAX_RESTARTS times within the window. The claims are kept in the
// service's state directory under a file lock; startService begins a new bound. Times are
// microseconds of monotonicMicros, which every process of the machine shares.
class SharedRestartLimit {
public:
    explicit SharedRestartLimit(std::string name) : name_(std::move(name)) {}

    // As RestartLimit::claim over the claims of every process of this start. A record that
    // cannot be read or written refuses the restart.
    bool claim(int64_t now);
    // The restarts still granted, as the record says now (0 when it cannot be read).
    int32_t left() const;

private:
    std::string name_;
};

// Microseconds of the machine's monotonic clock (the restart bounds' clock).
int64_t monotonicMicros();

// Accounts a service can be installed under: "LocalSystem" and "NT AUTHORITY\\LocalService".
// This layer does not change users: a service runs under the account that starts it, and the
// account is recorded for the listing. ERROR_NONE_MAPPED for any other name.
int32_t lookupAccount(const std::string& account);

// Test seam: while set, the named operation ("createService", "lookupAccount", ...; null for
// every one) fails with error; 0 restores.
void setFailure(int32_t error, const char* operation = nullptr);

}  // namespace service

}  // namespace platform
