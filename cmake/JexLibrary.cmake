# jex_add_library(<name> <sources...>)
# A static library of this tree. Includes are written from the top of the
# tree ("crypt/src/x509/X509Name.h"), so the top is every library's include
# directory, handed on to whatever links it. The library's folder is the one
# holding this CMakeLists.txt: one library per folder, which is how
# scripts/check_includes.py maps an include to the library it belongs to.
# State every dependency right after with target_link_libraries: PUBLIC for
# libraries the library's headers include, PRIVATE for the rest.
function(jex_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

# jex_use_legacy_openssl(<name> PUBLIC|PRIVATE)
# For the code that keeps OpenSSL's 1.1.1-era interfaces (ENGINE, RSA_METHOD,
# EC_KEY_METHOD): their deprecation warnings are silenced on purpose, and only
# there. PUBLIC when the library's headers declare such interfaces.
function(jex_use_legacy_openssl name scope)
  target_compile_definitions(${name} ${scope} OPENSSL_SUPPRESS_DEPRECATED)
endfunction()
