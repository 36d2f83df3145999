# Sourced with desktop_session.sh: the program's message boxes and its file dialog, worked by
# hand (xdotool) on the session's display. No window manager runs there: the keyboard follows
# the pointer, so every helper puts the pointer on the window it types into.
#   visible NAME                 a window whose name matches the pattern NAME is shown
#   dismiss_box                  waits (10 s at most) for the program's message box, presses OK
#                                and waits until it is gone
#   dialog_open, dialog_closed   whether the file dialog is shown
#   focus_dialog                 waits (5 s at most) for the file dialog and puts the keyboard on
#                                it; sets X Y WIDTH HEIGHT to its place
#   choose_file PATH [COMMAND...]
#                                types PATH into the file dialog's name field and accepts it, once
#                                the dialog has closed; COMMAND, when given, runs just before each
#                                accepting Return (a benchmark notes the time there)

visible() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }

# The program's boxes all carry its name as their caption.
dismiss_box() {
    local id X Y WIDTH HEIGHT SCREEN WINDOW
    id=$(wait_window '^ぽにゃぽにゃ$') || return 1
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
    xdotool key Return
    wait_until 5 unmapped "$id"
}

# Qt's own dialog, captioned in the language of the session's locale.
dialog_open() { visible '^Open$' || visible '開く'; }
dialog_closed() { ! dialog_open; }

focus_dialog() {
    local id SCREEN WINDOW
    wait_until 5 dialog_open || return 1
    id=$( (xdotool search --onlyvisible --name '^Open$' || xdotool search --onlyvisible --name '開く') 2>/dev/null | head -1)
    # The dialog gets a moment to settle its focus on the name field.
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
    sleep 0.5
}

choose_file() {
    local path=$1 attempt
    shift
    # Now and then the dialog's name completer, popping up, swallows a typed key; the dialog
    # then says in a box of its own that no such file exists, and stays. That box is dismissed
    # and the name typed again over the whole field, twice at most.
    for attempt in 1 2 3; do
        focus_dialog || return 1
        # A click in the name field puts the focus there, wherever the dialog had left it.
        xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 54)) click 1
        xdotool key ctrl+a
        xdotool type --delay 2 "$path"
        [ $# -eq 0 ] || "$@"
        xdotool key Return
        wait_until 2 dialog_closed && return 0
        echo "the dialog did not take the name (attempt $attempt); typing it again"
        xdotool key Return
        sleep 0.3
    done
    return 1
}
