# Build-time settings. The program reads no configuration at run time: every
# value below is compiled in.

set(LUMIVORA_URL "https://hoc.lumivora.vn" CACHE STRING
    "Base URL of the Lumivora web service")
set(LUMIVORA_UPDATE_ENDPOINT "${LUMIVORA_URL}/downloads/latest.json" CACHE STRING
    "HTTPS address of the update manifest")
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
