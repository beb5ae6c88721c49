/* The entry point of a console program: the stack cookie, the C runtime's
 * view of the command line and environment, static initialisers, main, and
 * exit, which also runs what the program registered with atexit. */
#include <corecrt_startup.h>
#include <stdlib.h>

#include "startup.h"

int main(int argc, char **argv, char **envp);

TAVMTL_ENTRY_POINT void __cdecl mainCRTStartup(void) {
    __security_init_cookie();
    _set_app_type(_crt_console_app);
    if (_configure_narrow_argv(_crt_argv_unexpanded_arguments) != 0 ||
        _initialize_narrow_environment() != 0 || tavmtlStartModule() != 0 ||
        _crt_atexit(tavmtlStopModule) != 0) {
        _exit(255);
    }
    exit(main(__argc, __argv, _get_initial_narrow_environment()));
}
