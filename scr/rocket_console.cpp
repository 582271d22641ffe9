// Where a run's console lines go and whether it is to stop: services of this thread that the
// loader, the stage record and the driver all use.
#include <csignal>
#include <iostream>
#include <string>

#include "rocket.hpp"

namespace {
thread_local std::ostream* console_stream = nullptr;
thread_local std::ostream* warning_stream = nullptr;
thread_local StopCheck stop_check = nullptr;

std::string signal_name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(number);
    }
}
}  // namespace

StopScope::StopScope(StopCheck check) : previous_(stop_check) { stop_check = check; }
StopScope::~StopScope() { stop_check = previous_; }

void stop_if_asked() {
    if (stop_check == nullptr) return;
    const int number = stop_check();
    if (number != 0) throw RunStopped("stopped by " + signal_name(number), number);
}

std::ostream& console() { return console_stream ? *console_stream : std::cout; }
std::ostream& warnings() { return warning_stream ? *warning_stream : std::cerr; }

ConsoleScope::ConsoleScope(std::ostream& out, std::ostream& warnings)
    : previous_out_(console_stream), previous_warnings_(warning_stream) {
    console_stream = &out;
    warning_stream = &warnings;
}
ConsoleScope::~ConsoleScope() {
    console_stream = previous_out_;
    warning_stream = previous_warnings_;
}
