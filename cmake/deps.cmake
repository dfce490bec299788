# Third-party dependencies, all from Debian 12 packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS system)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_library(PAM_LIBRARY pam REQUIRED)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)

# Boost.Asio + Beast + OpenSSL as one interface target for networking code.
# Asio and Beast are compiled separately (one unit, asio_beast_src.cpp): their
# non-template code is built once rather than inline in every unit that uses
# them. The definitions apply to every unit so no unit sees the inline form.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(zyl_asio_beast STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_beast_src.cpp)
target_link_libraries(zyl_asio_beast PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(zyl_net_deps INTERFACE)
target_link_libraries(zyl_net_deps INTERFACE zyl_asio_beast)
