# Every library the project links, found once for all modules.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tg_owt REQUIRED)

pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)

# Asio is header-only; Debian ships the standalone flavour.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(talmeric_asio INTERFACE)
target_include_directories(talmeric_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(talmeric_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(talmeric_asio INTERFACE Threads::Threads)
