# The Windows build (MinGW-w64, scripts/windows/mingw-w64.cmake): which sources, which system
# libraries, which definitions. Included by the top CMakeLists.txt before zuno_core is made.

# The native window needs the WebView2 SDK; without it `app` runs the service and the browser.
find_path(WEBVIEW2_INCLUDE_DIR WebView2.h)
set(ZUNO_HAVE_WEBVIEW2 OFF)
if(WEBVIEW2_INCLUDE_DIR AND ZUNO_WEBVIEW)
  set(ZUNO_HAVE_WEBVIEW2 ON)
else()
  list(FILTER ZUNO_ALL_SOURCES EXCLUDE REGEX "/startup/desktop_window_windows\\.cpp$")
endif()

set(ZUNO_WINDOWS_DEFINITIONS
  _WIN32_WINNT=0x0A00 NOMINMAX _USE_MATH_DEFINES
  CURL_STATICLIB UTF8PROC_STATIC LIBHEIF_STATIC_BUILD LIBDE265_STATIC_BUILD
  $<$<BOOL:${ZUNO_HAVE_WEBVIEW2}>:ZUNO_HAVE_WEBVIEW2=1>)
# Static libraries last, in the order they need each other, then the system's.
find_library(ZUNO_DE265_LIBRARY NAMES de265 REQUIRED)
set(ZUNO_WINDOWS_LIBS
  ${ZUNO_DE265_LIBRARY} ${ZLIB_LIBRARY}
  ws2_32 iphlpapi mswsock synchronization bcrypt crypt32 advapi32 shell32 shlwapi ole32 oleaut32 uuid user32
  mpr secur32 normaliz wldap32 winmm dwmapi)
if(ZUNO_HAVE_WEBVIEW2)
  list(APPEND ZUNO_WINDOWS_LIBS ${WEBVIEW2_LIBRARY})
endif()
# One executable with everything inside: no DLL of the compiler or the libraries to ship.
add_link_options(-static -static-libgcc -static-libstdc++)

# Tests that do not build for Windows yet, and why:
#  - their helpers talk POSIX: child processes with posix_spawn and signals (support/child_process,
#    core/process, startup/cli, startup/desktop_app, service/serve_command) and raw BSD sockets
#    with poll timeouts or clients bound to other loopback addresses (service/raw_http.hpp,
#    support/free_ports.hpp: service/http_server, service/http_server_limits, service/routes,
#    service/roles, service/cloud_mode, accounts/accounts_service, accounts/guessing_service);
#  - they check POSIX file modes, umask or mount a small tmpfs (accounts/sessions, accounts/users,
#    accounts/cloud, accounts/services, settings/data_dir, settings/data_dir_security, core/fs,
#    service/stores_fault) or run shell scripts as helpers (imaging/ai_render).
# Tests of zuno_tests.exe that cannot pass under Wine are listed in scripts/windows/test.sh.
set(ZUNO_WINDOWS_SKIPPED_TESTS "/tests/(support/child_process\\.cpp|core/(process|fs)_test|startup/(cli|desktop_app)_test|service/(serve_command|http_server|http_server_limits|routes|roles|cloud_mode|stores_fault)_test|accounts/(accounts_service|cloud|services|sessions|users|guessing_service)_test|settings/data_dir(_security)?_test|imaging/ai_render_test)")

# GCC 12 warns of overlapping copies in std::string concatenation that cannot happen (GCC bug
# 105329); the Linux compiler does not.
add_compile_options(-Wno-restrict)

# GCC on Windows cannot align the stack to 32 bytes (GCC bug 54412), yet spills AVX registers
# with aligned moves: the assembler turns them into unaligned ones in the files with AVX code.
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/imaging/convert.cpp ${CMAKE_SOURCE_DIR}/src/imaging/resample.cpp
  ${CMAKE_SOURCE_DIR}/src/search/slot_store.cpp ${CMAKE_SOURCE_DIR}/src/search/vector_rank.cpp
  PROPERTIES COMPILE_OPTIONS "-Wa,-muse-unaligned-vector-move")
