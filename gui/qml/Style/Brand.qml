pragma Singleton
import QtQuick 2.15

// The product's look in one place: every page and control takes its colours, type and spacing
// from here. Sizes are logical pixels, so that the pages keep their proportions at any scale.
QtObject {
    // Colours
    readonly property color primary: "#2158d4"
    readonly property color primaryHover: "#1a49b3"
    readonly property color primaryPressed: "#153b91"
    readonly property color primarySoft: "#e8effc"
    readonly property color accept: "#1e8e4e"
    readonly property color acceptHover: "#187842"
    readonly property color upgrade: "#e07b12"
    readonly property color upgradeHover: "#c46a0c"
    readonly property color danger: "#dc3545"
    readonly property color warning: "#ffc107"
    readonly property color text: "#1c2333"
    readonly property color textSecondary: "#5b6478"
    readonly property color textDisabled: "#a3a9b6"
    readonly property color textOnPrimary: "#ffffff"
    readonly property color window: "#ffffff"
    readonly property color surface: "#f4f6fa"
    readonly property color surfaceHover: "#e9edf4"
    readonly property color surfacePressed: "#dde3ee"
    readonly property color border: "#d3d8e2"
    readonly property color borderFocus: primary
    readonly property color track: "#e4e8ef"
    readonly property color scrim: "#661c2333"

    // Type: a free font that every Debian desktop has; when it is missing, the system's default
    // sans-serif face stands in and the pixel sizes keep the layout.
    readonly property string fontFamily: "DejaVu Sans"
    readonly property int fontSmall: 11
    readonly property int fontNormal: 13
    readonly property int fontLarge: 16
    readonly property int fontTitle: 20

    // Spacing and shapes
    readonly property int spacingSmall: 6
    readonly property int spacing: 12
    readonly property int spacingLarge: 24
    readonly property int margin: 20
    readonly property int radius: 6
    readonly property int controlHeight: 36
}
