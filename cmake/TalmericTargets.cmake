# Compiler settings shared by every target of ours, and the module helper.

set(TALMERIC_SANITIZER_FLAGS "")
if(TALMERIC_ASAN AND TALMERIC_TSAN)
    message(FATAL_ERROR "TALMERIC_ASAN and TALMERIC_TSAN cannot be combined")
endif()
if(TALMERIC_ASAN)
    set(TALMERIC_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
elseif(TALMERIC_TSAN)
    # GCC warns that TSan ignores fences; Asio uses them and the warning would be an error.
    set(TALMERIC_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-tsan)
    endif()
endif()
if(TALMERIC_SANITIZER_FLAGS)
    add_compile_options(${TALMERIC_SANITIZER_FLAGS})
    add_link_options(${TALMERIC_SANITIZER_FLAGS})
endif()
add_link_options(-Wl,--as-needed)

if(TALMERIC_THREAD_SAFETY_ANALYSIS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALMERIC_THREAD_SAFETY_ANALYSIS needs clang: configure with "
        "-DCMAKE_CXX_COMPILER=clang++")
endif()

# Warnings are errors in our own code only, and only where asked for (the project's scripts
# and CI do): a packager's compiler may warn where ours does not. Third-party headers are
# included as SYSTEM.
function(talmeric_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TALMERIC_WERROR}>:-Werror>)
    # Which mutex guards which member (TalmericPlatform/ThreadSafety.hpp), checked by clang.
    if(TALMERIC_THREAD_SAFETY_ANALYSIS)
        target_compile_options(${target} PRIVATE -Wthread-safety)
    endif()
    # GCC 12 at -O3 reports a false -Wrestrict inside std::string's own copy (GCC bug 105329).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
        # Sanitizer instrumentation makes GCC see uninitialized reads inside the standard
        # library (std::regex, std::function) that are not there; the plain build keeps it.
        if(TALMERIC_SANITIZER_FLAGS)
            target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
        endif()
    endif()
    # Every target of ours passes here; executables of an AddressSanitizer build also get
    # the leak suppressions for third-party libraries.
    get_target_property(type ${target} TYPE)
    if(TALMERIC_ASAN AND type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/LeakSuppressions.cpp)
    endif()
endfunction()

# A module is a static library holding every .cpp of its folder; headers are included
# as "Module/Type.hpp" from the Sources folder.
function(talmeric_module name)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Sources>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/talmeric>)
    talmeric_warnings(${name})
endfunction()
