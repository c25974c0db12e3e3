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

# The libraries an embedding application links, in link order.
set(TALMERIC_LIBRARIES TalmericCapture CTalmericAEC3 TalmericPlatform TalmericLogging)

# The headers an embedding application includes (relative to Sources/): the controller with
# its options, events and statistics, the automatic-recording policy, the microphone-activity
# monitor, the audio environment snapshot, the rotating log store, the logger and the C
# echo-canceller functions. What they include is installed with them; nothing else is.
set(TALMERIC_PUBLIC_HEADERS
    TalmericCapture/Recording/RecordingController.hpp
    TalmericCapture/Recording/RecordingOptions.hpp
    TalmericCapture/Recording/RecordingEvent.hpp
    TalmericCapture/Recording/StopResult.hpp
    TalmericCapture/Vocabulary/CaptureStatistics.hpp
    TalmericCapture/Activity/AutoRecordPolicy.hpp
    TalmericCapture/Activity/MicActivityMonitor.hpp
    TalmericCapture/Vocabulary/AudioEnvironmentSnapshot.hpp
    TalmericLogging/RotatingLogStore.hpp
    TalmericLogging/Logger.hpp
    CTalmericAEC3/AEC3.h)

# talmeric_header_closure(OUT HEADER...): the headers and every header of ours they include,
# directly or not, each once.
function(talmeric_header_closure out)
    set(pending ${ARGN})
    set(closure "")
    while(pending)
        list(POP_FRONT pending header)
        if(header IN_LIST closure)
            continue()
        endif()
        set(path ${PROJECT_SOURCE_DIR}/Sources/${header})
        if(NOT EXISTS ${path})
            message(FATAL_ERROR "an installed header includes ${header}, which does not exist")
        endif()
        list(APPEND closure ${header})
        file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
            list(APPEND pending ${included})
        endforeach()
    endwhile()
    list(SORT closure)
    set(${out} ${closure} PARENT_SCOPE)
endfunction()

function(talmeric_install_libraries)
    install(TARGETS ${TALMERIC_LIBRARIES} talmeric_asio EXPORT TalmericCaptureTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    talmeric_header_closure(headers ${TALMERIC_PUBLIC_HEADERS})
    foreach(header IN LISTS headers)
        get_filename_component(folder ${header} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/Sources/${header}
            DESTINATION ${TALMERIC_INSTALL_INCLUDEDIR}/${folder})
    endforeach()
    # Configuring again when a header's includes change keeps the list whole.
    list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/Sources/)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${headers})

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
