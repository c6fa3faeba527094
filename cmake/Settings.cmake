# Build-time settings. The program reads no configuration at run time: every
# value below is compiled in.

set(LUMIVORA_URL "https://hoc.lumivora.vn" CACHE STRING
    "Base URL of the Lumivora web service")

# The update endpoint follows the base URL unless it was given on its own.
# A cache default would be fixed at the first configure, and a build folder
# configured again with another LUMIVORA_URL would go on asking the old
# service; so the default is derived at every configure, and the value is
# replaced whenever it is still the one derived last time. Any other value
# is the user's and stays; an empty one returns to the derived default.
string(REGEX REPLACE "/+$" "" _lumivora_base_url "${LUMIVORA_URL}")
set(_lumivora_default_endpoint "${_lumivora_base_url}/downloads/latest.json")
if(NOT DEFINED CACHE{LUMIVORA_UPDATE_ENDPOINT}
   OR LUMIVORA_UPDATE_ENDPOINT STREQUAL ""
   OR (DEFINED CACHE{_LUMIVORA_DERIVED_UPDATE_ENDPOINT}
       AND LUMIVORA_UPDATE_ENDPOINT STREQUAL _LUMIVORA_DERIVED_UPDATE_ENDPOINT))
  set(LUMIVORA_UPDATE_ENDPOINT "${_lumivora_default_endpoint}" CACHE STRING
      "HTTPS address of the update manifest (default: LUMIVORA_URL/downloads/latest.json)" FORCE)
endif()
set(_LUMIVORA_DERIVED_UPDATE_ENDPOINT "${_lumivora_default_endpoint}" CACHE INTERNAL
    "The update endpoint last derived from LUMIVORA_URL")

# The project's own minisign public key (the secret key is kept off the repository).
set(LUMIVORA_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkNCQTZFNkZCMzk3MjdFRQpSV1R1SjVlemIyNjZ2TzhRMmU0NUxYakN5Q002STh6TWgxcGZzYWVnOVljbDRpaU9kMDlkNTh6NAo="
    CACHE STRING "Base64 text of the minisign public-key file that signs updates")
set(LUMIVORA_IN_APP_DOMAINS
    "vimeo.com;vimeocdn.com;youtube.com;youtube-nocookie.com;ytimg.com;supabase.co;wistia.com;wistia.net"
    CACHE STRING "Domains whose pages stay inside the application")

list(LENGTH LUMIVORA_IN_APP_DOMAINS _lumivora_domain_count)
if(NOT _lumivora_domain_count EQUAL 8)
  message(FATAL_ERROR "LUMIVORA_IN_APP_DOMAINS must list exactly eight domains")
endif()
string(LENGTH "${LUMIVORA_UPDATE_PUBKEY}" _lumivora_key_length)
if(NOT _lumivora_key_length EQUAL 152)
  message(FATAL_ERROR "LUMIVORA_UPDATE_PUBKEY must be the 152-character Base64 text of a minisign public-key file")
endif()
