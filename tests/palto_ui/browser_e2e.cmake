# palto, the UI server, the web server's handlers and the store's tool are run
# by the cases. Port 80 lies in a network namespace of each case's own: the
# cases run in parallel.
add_dependencies(${test_target} palto uiserver webserver syscfg_tool)
set(own_namespace TRUE)
