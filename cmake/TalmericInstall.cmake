# What `cmake --install` puts in place: the programs with their man pages, the libraries with
# their public headers, a CMake package (find_package(TalmericCapture)) and a pkg-config file
# (talmeric-capture). A program of the project joins with talmeric_install_program; other
# files (a systemd user unit) with a plain install() next to it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TALMERIC_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/talmeric)
set(TALMERIC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TalmericCapture)

# talmeric_install_program(TARGET MAN_PAGE): the executable into bin, its page into man1.
function(talmeric_install_program target man_page)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The libraries an embedding application links, in link order, and their headers: every
# header of the module's folder except those below Internal/.
set(TALMERIC_LIBRARIES TalmericCapture CTalmericAEC3 TalmericPlatform TalmericLogging)
function(talmeric_install_libraries)
    install(TARGETS ${TALMERIC_LIBRARIES} talmeric_asio EXPORT TalmericCaptureTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    foreach(module IN LISTS TALMERIC_LIBRARIES)
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/Sources/${module}
            DESTINATION ${TALMERIC_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h" PATTERN "Internal" EXCLUDE)
    endforeach()

    install(EXPORT TalmericCaptureTargets NAMESPACE Talmeric::
        DESTINATION ${TALMERIC_INSTALL_CMAKEDIR})
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TalmericCaptureConfig.cmake.in
        ${PROJECT_BINARY_DIR}/TalmericCaptureConfig.cmake
        INSTALL_DESTINATION ${TALMERIC_INSTALL_CMAKEDIR})
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/TalmericCaptureConfigVersion.cmake
        COMPATIBILITY SameMinorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/TalmericCaptureConfig.cmake
        ${PROJECT_BINARY_DIR}/TalmericCaptureConfigVersion.cmake
        DESTINATION ${TALMERIC_INSTALL_CMAKEDIR})

    # pkg-config: the static libraries, WebRTC's archive (by its path) and what they need.
    set(requires "libpulse soxr uuid absl_strings absl_optional")
    if(SYSTEMD_FOUND)
        string(APPEND requires " libsystemd")
    endif()
    set(TALMERIC_PKGCONFIG_REQUIRES ${requires})
    file(RELATIVE_PATH TALMERIC_PKGCONFIG_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" TALMERIC_PKGCONFIG_TO_PREFIX ${TALMERIC_PKGCONFIG_TO_PREFIX})
    set(TALMERIC_PKGCONFIG_LIBS "")
    foreach(library IN LISTS TALMERIC_LIBRARIES)
        string(APPEND TALMERIC_PKGCONFIG_LIBS " -l${library}")
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/talmeric-capture.pc.in
        ${PROJECT_BINARY_DIR}/talmeric-capture.pc.configured @ONLY)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/talmeric-capture.pc
        INPUT ${PROJECT_BINARY_DIR}/talmeric-capture.pc.configured)
    install(FILES ${PROJECT_BINARY_DIR}/talmeric-capture.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
