import QtQuick 2.15
import QtQuick.Shapes 1.15
import "../Style"

// A turning arc that says "working on it".
Item {
    id: loader
    property int size: 24
    property color color: Brand.primary
    property bool running: true
    property real thickness: Math.max(2, size / 8)

    implicitWidth: size
    implicitHeight: size

    Shape {
        id: arc
        anchors.fill: parent
        antialiasing: true
        // As QvGlyph: a multisampled layer on OpenGL only (software draws nothing of a layer at a
        // scale above 1, and smooths the arc itself).
        layer.enabled: GraphicsInfo.api === GraphicsInfo.OpenGL
        layer.samples: 4
        ShapePath {
            strokeColor: loader.color
            strokeWidth: loader.thickness
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: loader.size / 2
                centerY: loader.size / 2
                radiusX: (loader.size - loader.thickness) / 2
                radiusY: radiusX
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            running: loader.running && loader.visible
            loops: Animation.Infinite
            from: 0
            to: 360
            duration: 900
        }
    }
}
