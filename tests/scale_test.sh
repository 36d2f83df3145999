#!/usr/bin/env bash
# The window at the desktop's scale, however the desktop says it: the X resource Xft.dpi (which
# GNOME's and Xfce's settings daemons set, for XWayland's clients too) or Qt's own variables
# (which Plasma sets). The real program runs under Xvfb for each row of the table below. Its
# client area must be 48 x 65 pixels times the scale, centred on the screen, and 開's kanji must
# fill its button as it does at 100%: a window drawn larger with 96-dpi glyphs fails that.
# The window of each row is kept in $shots as <row>.png.
#   scale_test.sh PROGRAM SHOTS
set -euo pipefail
program=$(realpath "$1")
shots=$2
mkdir -p "$shots"
source "$(dirname "$0")/support/desktop_session.sh"

# Whatever failed, the session goes, and the program with it.
trap stop_session EXIT
start_session

source "$(dirname "$0")/support/steps.sh"

# Row: name, the X resources, the environment (- for none), the client area it must have.
# Qt's rounding rounds 65 x 1.5 = 97.5 up.
rows=(
    "100          -               -                          48 65"
    "200-xft      Xft.dpi:192     -                          96 130"
    "200-qt       -               QT_SCALE_FACTOR=2          96 130"
    "150-xft      Xft.dpi:144     -                          72 98"
    "150-screens  -               QT_SCREEN_SCALE_FACTORS=1.5 72 98"
)

# 開's kanji: the bounding box of the dark pixels inside its button, less the button's border,
# as fractions of the button (24 x 16 pixels at 100%, where the next button begins). Prints
# "WIDTH_FRACTION HEIGHT_FRACTION INK_WIDTHxINK_HEIGHT".
kanji_fill() { # kanji_fill PNG SCALE
    local png=$1 scale=$2 inset bw bh box
    inset=$(echo "scale=0; (2 * $scale + 0.99) / 1" | bc)
    bw=$(echo "scale=0; 24 * $scale / 1" | bc)
    bh=$(echo "scale=0; 16 * $scale / 1" | bc)
    box=$(convert "$png" -crop "$((bw - 2 * inset))x$((bh - 2 * inset))+$inset+$inset" +repage \
        -colorspace gray -threshold 50% -format '%@' info:)
    local w=${box%%x*} rest=${box#*x}
    local h=${rest%%+*}
    echo "$(echo "scale=3; $w / $bw" | bc) $(echo "scale=3; $h / $bh" | bc) ${w}x$h"
}

read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')
base_fill=
for row in "${rows[@]}"; do
    read -r name resources environment want_w want_h <<<"$row"
    scale=$(echo "scale=2; $want_w / 48" | bc)
    # The resources of a desktop that says nothing, or of one that says this.
    if [ "$resources" = - ]; then : >"$SESSION_DIR/resources"; else echo "${resources/:/: }" >"$SESSION_DIR/resources"; fi
    xrdb -nocpp -load "$SESSION_DIR/resources"
    env_args=()
    [ "$environment" = - ] || env_args=("$environment")

    env "${env_args[@]}" "$program" &
    app_pid=$!
    wait_window '^ぽにゃぽにゃ$' >/dev/null || { fail "$name: no start-up message"; kill "$app_pid"; app_pid=; continue; }
    dismiss_box
    window=$(wait_window 'メディアプレーヤ') || { fail "$name: no window"; kill "$app_pid"; app_pid=; continue; }
    sleep 0.3
    geometry=$(xwininfo -id "$window")
    x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
    y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
    w=$(awk '/Width:/ {print $NF}' <<<"$geometry")
    h=$(awk '/Height:/ {print $NF}' <<<"$geometry")
    import -window root -crop "${w}x$h+$x+$y" +repage "$shots/$name.png"
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=

    label="$name (${resources/-/no resource}, ${environment/-/no variable})"
    if [ "$w.$h" = "$want_w.$want_h" ]; then pass "$label: the client area is $w x $h"
    else fail "$label: the client area is $w x $h, not $want_w x $want_h"; fi
    # Centred to a pixel of the window's own scale (the centre is taken in Qt's logical pixels).
    off_x=$(( 2 * x + w - screen_w )) off_y=$(( 2 * y + h - screen_h ))
    slack=$(echo "scale=0; (4 * $scale + 0.99) / 1" | bc)
    if [ "${off_x#-}" -le "$slack" ] && [ "${off_y#-}" -le "$slack" ]; then pass "$label: centred at +$x+$y"
    else fail "$label: at +$x+$y, not centred on the ${screen_w}x$screen_h screen"; fi

    read -r fill_w fill_h ink < <(kanji_fill "$shots/$name.png" "$scale")
    if [ -z "$base_fill" ]; then
        base_fill="$fill_w $fill_h"
        pass "$label: 開's kanji is $ink pixels, $fill_w x $fill_h of its button"
        continue
    fi
    # A pixel of the 100% glyph is 1/24 of the button's width and 1/16 of its height; the
    # glyphs of other sizes are hinted apart by about that much.
    read -r base_w base_h <<<"$base_fill"
    if [ "$(echo "d = $fill_w - $base_w; if (d < 0) d = -d; d <= 0.09" | bc)" = 1 ] &&
        [ "$(echo "d = $fill_h - $base_h; if (d < 0) d = -d; d <= 0.12" | bc)" = 1 ]; then
        pass "$label: 開's kanji is $ink pixels, $fill_w x $fill_h of its button (at 100%: $base_w x $base_h)"
    else
        fail "$label: 開's kanji is $ink pixels, $fill_w x $fill_h of its button, not as at 100% ($base_w x $base_h)"
    fi
done

[ "$failures" -eq 0 ] && echo "scale: all rows passed" || echo "scale: $failures checks failed"
exit $((failures > 0))
