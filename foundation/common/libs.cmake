# Libraries the foundation calls: OpenSSL for digests and TLS, libcurl for HTTPS.
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
target_link_libraries(norv_common PUBLIC OpenSSL::Crypto PRIVATE OpenSSL::SSL CURL::libcurl)
