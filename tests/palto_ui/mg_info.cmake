# The log upload, the device stand-in and the tone player are built before the
# cases run them; each case has a platform root of its own.
add_dependencies(${test_target} palto uiserver pushrec devices tezo)
set(own_namespace TRUE)
