# The web server's store is tested without the web server.
target_link_libraries(${test_target} PRIVATE webserver_store)
