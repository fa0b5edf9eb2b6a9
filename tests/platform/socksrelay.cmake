# The relay under test is built before its tests run it; the test computes
# the digest login with the same library.
add_dependencies(${test_target} socksrelay)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(${test_target} PRIVATE OpenSSL::Crypto)
# Every case has its own relay on a free port.
set(own_namespace TRUE)
