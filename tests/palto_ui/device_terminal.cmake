# The phone's programs run in tmux panes: they are built first. Each case has
# a platform root and a tmux server of its own.
add_dependencies(${test_target} palto uiserver devices tezo)
set(own_namespace TRUE)
