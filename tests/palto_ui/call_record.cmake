# palto, the UI server, the web server's handlers and, for the end-to-end
# rows, vorda with kamailio and SIPp. Port 80 lies in a network namespace of
# each case's own: the cases run in parallel.
add_dependencies(${test_target} palto uiserver webserver qord)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
set(own_namespace TRUE)
