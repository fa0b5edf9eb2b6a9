# palto and its stand-ins live under the case's own platform root: the cases may
# run side by side.
add_dependencies(${test_target} palto uiserver devices tezo)
set(own_namespace TRUE)
