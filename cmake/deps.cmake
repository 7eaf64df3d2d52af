# Every outside library, as imported targets. Core logic links pl_core_deps, the
# desktop side pl_desktop_deps, the GTK shell alone pl_toolkit_deps; a part that
# needs more adds it here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# Whole-buffer deflate, several times quicker than zlib at a like size (re-encoded PDF images).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libssl libcrypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
# qpdf's smart-pointer transition: use std::shared_ptr throughout, without the header's warning.
set_property(TARGET PkgConfig::QPDF APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4)
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 glib-2.0)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(POPPLER_GLIB REQUIRED IMPORTED_TARGET poppler-glib)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf)

# cpp-httplib: Debian ships it as a compiled library with a pkg-config file.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)

add_library(pl_core_deps INTERFACE)
target_link_libraries(pl_core_deps INTERFACE
  nlohmann_json::nlohmann_json Boost::headers spdlog::spdlog fmt::fmt Threads::Threads
  PkgConfig::SQLITE3 PkgConfig::YAMLCPP PkgConfig::PUGIXML PkgConfig::LIBXML2 PkgConfig::PCRE2
  PkgConfig::UCHARDET PkgConfig::LIBZIP PkgConfig::LIBARCHIVE PkgConfig::ZLIB PkgConfig::LIBDEFLATE PkgConfig::BROTLI
  PkgConfig::OPENSSL PkgConfig::SODIUM PkgConfig::UUID PkgConfig::ICU
  PkgConfig::FREEXL PkgConfig::QPDF PkgConfig::GIO ${CMAKE_DL_LIBS})
# JavaScriptCore's headers only: the citation engine opens the library on its
# first render (core/citations/javascriptcore.h), so no program loads it at start.
target_include_directories(pl_core_deps SYSTEM INTERFACE "$<TARGET_PROPERTY:PkgConfig::JSC,INTERFACE_INCLUDE_DIRECTORIES>")

# libcurl is opened on first use (core/net/curl_library.cc): its headers only.
target_include_directories(pl_core_deps SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_options(pl_core_deps INTERFACE ${CURL_CFLAGS_OTHER})

add_library(pl_desktop_deps INTERFACE)
target_link_libraries(pl_desktop_deps INTERFACE
  PkgConfig::SECRET PkgConfig::ALSA PkgConfig::ARGON2 PkgConfig::CAIRO)
# The toolkit, for the desktop shell's own library (app/shell/gtk/) alone.
add_library(pl_toolkit_deps INTERFACE)
target_link_libraries(pl_toolkit_deps INTERFACE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP3)

if(PAPERLOOM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PAPERLOOM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
