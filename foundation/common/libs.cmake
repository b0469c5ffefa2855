# Libraries the foundation calls: OpenSSL's libcrypto for digests.
find_package(OpenSSL REQUIRED)
target_link_libraries(norv_common PUBLIC OpenSSL::Crypto)
