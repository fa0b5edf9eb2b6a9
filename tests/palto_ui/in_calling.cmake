# Each case runs palto and its stand-ins under a platform root of its own: the
# cases run side by side.
add_dependencies(${test_target} palto uiserver devices tezo)
set(own_namespace TRUE)
