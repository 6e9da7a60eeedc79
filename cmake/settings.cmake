# Reads the settings file into a generated header so the host and the front end share one
# source of truth.
file(READ "${CORVEL_SETTINGS_FILE}" _settings_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVEL_SETTINGS_FILE}")

function(_corvel_setting out key)
  string(JSON _value GET "${_settings_json}" ${key})
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# A C++ raw string literal that holds any text without escaping.
function(_corvel_literal out text)
  set(${out} "R\"corvel(${text})corvel\"" PARENT_SCOPE)
endfunction()

_corvel_setting(_origin serviceOrigin)
_corvel_setting(_update_origin updateOrigin)
_corvel_setting(_pubkey updatePubkey)
_corvel_setting(_installer_mirror installerMirrorOrigin)

set(_npm_list "")
set(_pip_list "")
foreach(_tool npm pip)
  string(JSON _count LENGTH "${_settings_json}" ${_tool}Mirrors)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _domestic GET "${_settings_json}" ${_tool}Mirrors ${_i} domestic)
    if(_domestic)
      string(JSON _url GET "${_settings_json}" ${_tool}Mirrors ${_i} url)
      _corvel_literal(_lit "${_url}")
      string(APPEND _${_tool}_list "    ${_lit},\n")
    endif()
  endforeach()
endforeach()

# The update feed's origin: scheme and host (and port), nothing after them. The release asks the
# service origin's host over https; a test build may point it at a loopback feed.
if(NOT _update_origin MATCHES "^https?://[^/?#\"' ]+$")
  message(FATAL_ERROR "updateOrigin in ${CORVEL_SETTINGS_FILE} is not an http(s) origin: ${_update_origin}")
endif()
set(CORVEL_UPDATE_ORIGIN "${_update_origin}")
if(NOT _pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "updatePubkey in ${CORVEL_SETTINGS_FILE} is not Base64 text")
endif()
set(CORVEL_UPDATE_PUBKEY "${_pubkey}")

_corvel_literal(CORVEL_SERVICE_ORIGIN_LITERAL "${_origin}")
_corvel_literal(CORVEL_UPDATE_ORIGIN_LITERAL "${_update_origin}")
_corvel_literal(CORVEL_UPDATE_PUBKEY_LITERAL "${_pubkey}")
_corvel_literal(CORVEL_INSTALLER_MIRROR_LITERAL "${_installer_mirror}")
set(CORVEL_NPM_MIRRORS_LIST "${_npm_list}")
set(CORVEL_PIP_MIRRORS_LIST "${_pip_list}")
configure_file("${CMAKE_SOURCE_DIR}/src/common/settings.h.in"
               "${CMAKE_BINARY_DIR}/generated/common/settings.h" @ONLY)
