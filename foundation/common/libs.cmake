# Libraries the foundation calls: OpenSSL for digests and TLS, libcurl for HTTPS (with what it
# shares with the download library in norv_curlwin).
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
target_link_libraries(norv_common PUBLIC OpenSSL::Crypto norv_curlwin PRIVATE OpenSSL::SSL CURL::libcurl)
