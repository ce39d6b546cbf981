// The shared library's own translation unit; the subsystems are linked in whole.
extern "C" const char* tsy_service_core_version() { return "0.1"; }
