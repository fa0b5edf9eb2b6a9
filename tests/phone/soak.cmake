# Load and fault cases of the whole phone: long runs that stay out of the
# test suite (scripts/run-tests leaves the label out, and each case skips
# unless SOAK_SCALE is set); scripts/soak runs them. Each case lives in a
# network namespace and a platform root of its own: they run side by side.
add_dependencies(${test_target} palto uiserver devices tezo qord mgw webserver yabo)
if(TARGET vorda)
    add_dependencies(${test_target} vorda)
endif()
# One label: a list of two would reach the discovered cases split apart.
set(labels soak)
set(own_namespace TRUE)
