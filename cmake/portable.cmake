# The libraries of the portable core where Debian builds none for the target (MinGW): their
# headers come from the build machine's packages, used header-only, so nothing is downloaded.
# Only the four folders that hold no Qt, OpenSSL, libzip, curl or RtMidi are built.

# The host's header folders alone, never /usr/include itself (its C headers are glibc's).
set(QUILLON_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QUILLON_HOST_HEADERS})
foreach(dir boost fmt spdlog CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${QUILLON_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(quillon_host_headers INTERFACE)
target_include_directories(quillon_host_headers SYSTEM INTERFACE ${QUILLON_HOST_HEADERS})
# Windows 10 and later: Asio hands a socket from one io_context to another (the WebSocket
# upgrade does) only from Windows 8.1 on.
target_compile_definitions(quillon_host_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE quillon_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)

# Boost.JSON compiled once from its sources, as its documentation describes for header-only use.
set(boost_json_source ${CMAKE_BINARY_DIR}/boost_json.cpp)
file(WRITE ${boost_json_source} "#include <boost/json/src.hpp>\n")
add_library(quillon_boost_json STATIC ${boost_json_source})
target_link_libraries(quillon_boost_json PUBLIC quillon_host_headers)
target_compile_options(quillon_boost_json PRIVATE -w)
add_library(Boost::json ALIAS quillon_boost_json)
# Beast and Asio over Winsock.
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE quillon_host_headers ws2_32 mswsock)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE quillon_host_headers)

# GoogleTest from Debian's sources, built with the project's compiler.
if(QUILLON_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)  # its CMake names them GTest::* too
    target_compile_options(${t} PRIVATE -w)
  endforeach()
endif()

set(ZLIB_USE_STATIC_LIBS ON)

# A static runtime: the tests run under Wine without the compiler's DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
