# Every third-party library, found once; headers are SYSTEM so their warnings stay out of ours.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

find_library(ISAL_LIBRARY isal REQUIRED)
find_library(USRSCTP_LIBRARY usrsctp REQUIRED)

add_library(qbm_boost INTERFACE)
target_include_directories(qbm_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(qbm_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

add_library(qbm_isal INTERFACE)
target_link_libraries(qbm_isal INTERFACE ${ISAL_LIBRARY})

add_library(qbm_usrsctp INTERFACE)
target_link_libraries(qbm_usrsctp INTERFACE ${USRSCTP_LIBRARY})

# The lazy library stubs (src/app/LazyLibrary.h) are x86-64 assembly; elsewhere qbm links the
# libraries as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QBM_LAZY_STUBS ON)
else()
  set(QBM_LAZY_STUBS OFF)
endif()

# qbm_runtime_file_name(VAR LIBRARY): the file name the dynamic loader looks for to open LIBRARY
# (a path the build found) by its major version: libssl.so -> libssl.so.3, libz.so.1.2.13 -> libz.so.1.
function(qbm_runtime_file_name var library)
  file(REAL_PATH "${library}" real)
  get_filename_component(name "${real}" NAME)
  if(NOT name MATCHES "^(.+\\.so\\.[0-9]+)")
    message(FATAL_ERROR "${library} has no versioned file name to open at run time")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
