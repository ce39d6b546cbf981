// The crash ping: when a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// reaches the process, the handler sends one short JSON event naming the Windows
// exception code the signal stands for and the faulting instruction address, tells the
// user in a message box that the program crashed, and ends the process with exit code
// 255. No crash dump is written or sent.
//
// Everything that is not safe inside a signal handler happens at installation: the
// settings are read (product version, installation id), the endpoint's address is
// resolved and the request's fixed part is formatted. The handler itself only formats
// numbers by hand and calls socket, connect, poll, write, read, close and clock_gettime.
// Delivery waits at most 5 s for each of connecting, sending and the answer's first
// bytes, and 15 s in all: a silent endpoint cannot hold the message box back longer.
//
// Request: POST /e?i=1440 over plain HTTP, agent "Veyla", header
// "Content-Type: application/json\r\n", body the event text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace libcommunicator {

// Exception codes the signals map to.
constexpr uint32_t exception_access_violation = 0xC0000005;
constexpr uint32_t exception_in_page_error = 0xC0000006;
constexpr uint32_t exception_datatype_misalignment = 0x80000002;
constexpr uint32_t exception_illegal_instruction = 0xC000001D;
constexpr uint32_t exception_privileged_instruction = 0xC0000096;
constexpr uint32_t exception_int_divide_by_zero = 0xC0000094;
constexpr uint32_t exception_int_overflow = 0xC0000095;
constexpr uint32_t exception_flt_divide_by_zero = 0xC000008E;
constexpr uint32_t exception_flt_overflow = 0xC0000091;
constexpr uint32_t exception_flt_underflow = 0xC0000093;
constexpr uint32_t exception_flt_inexact_result = 0xC000008F;
constexpr uint32_t exception_flt_invalid_operation = 0xC0000090;
constexpr uint32_t exception_array_bounds_exceeded = 0xC000008C;
constexpr uint32_t exception_fatal_app_exit = 0x40000015;  // abort()

// Delivery results other than 0, as the log line reports them.
constexpr unsigned long crash_ping_name_not_resolved = 12007;
constexpr unsigned long crash_ping_timeout = 12002;
constexpr unsigned long crash_ping_cannot_connect = 12029;
constexpr unsigned long crash_ping_connection_aborted = 12030;

constexpr int crash_exit_code = 255;
constexpr int crash_ping_default_port = 80;

constexpr const char* crash_caption = "Veyla crashed";
constexpr const char* crash_text =
    "Veyla crashed\r\n\r\nIf you can reliably reproduce this problem, please leave a bug report\r\nat the Orvanta "
    "Veyla forums.\r\n\r\nFor your privacy, we are not submitting a crash dump";

// The code for a signal and its siginfo code.
uint32_t exception_code_for(int signal_number, int signal_code);

// Installs the handler. `stats_host` is the statistics endpoint's host ("host" or
// "host:port"; a port given there is the HTTPS one and is not used); the crash ping
// goes to `port` on it over plain HTTP. Reads the settings file of `data_dir`.
// Installing again replaces the earlier values.
void install_crash_handler(const std::filesystem::path& data_dir, const std::string& stats_host,
                           uint16_t port = crash_ping_default_port);

// The same for the process's data folder and the deployment's statistics host and
// crash-ping port (the form the service object installs at start).
void install_crash_handler();

}  // namespace libcommunicator
