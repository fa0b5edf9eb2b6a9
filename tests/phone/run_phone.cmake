# scripts/run-phone runs the built programs of this tree in a namespace of its
# own, so its cases run side by side with the rest.
add_dependencies(${test_target} palto uiserver devices tezo qord mgw yabo syscfg
    webserver_calllist_add webserver_msg_add webserver_settings_set webserver_calllist_page)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
set(own_namespace TRUE)
