import QtQuick 2.15
import QtQuick.Shapes 1.15
import "../Style"

// The product's own small pictures, drawn as paths on a 24 by 24 grid and scaled to `size`, so
// that they stay sharp at any screen scale. Each picture is a main shape and an optional lighter
// detail (a folded corner, a screen, a folder's front).
Item {
    id: glyph
    property string name: "folder"
    property int size: 24
    property color color: Brand.primary
    property color detailColor: Qt.lighter(color, 1.45)

    readonly property var shapes: ({
        "file": ["M6 2 L14 2 L20 8 L20 22 L6 22 Z", "M14 2 L14 8 L20 8 Z"],
        "folder": ["M2 4.5 L9.5 4.5 L11.5 6.5 L22 6.5 L22 20 L2 20 Z", "M2 9 L22 9 L22 20 L2 20 Z"],
        "cloud": ["M7 19 C3.7 19 2 16.8 2 14.5 C2 12.2 3.8 10.3 6.1 10.1 C6.9 7.2 9.3 5 12.3 5 "
                  + "C15.6 5 18.2 7.4 18.6 10.5 C20.6 10.9 22 12.6 22 14.7 C22 17.1 20.1 19 17.7 19 Z", ""],
        "laptop": ["M4 4 L20 4 L20 16 L4 16 Z M1 17 L23 17 L21.5 20 L2.5 20 Z", "M5.5 5.5 L18.5 5.5 L18.5 14.5 L5.5 14.5 Z"],
        "phone": ["M7 2 L17 2 Q18.5 2 18.5 3.5 L18.5 20.5 Q18.5 22 17 22 L7 22 Q5.5 22 5.5 20.5 L5.5 3.5 Q5.5 2 7 2 Z",
                  "M7 4.5 L17 4.5 L17 18.5 L7 18.5 Z"],
        "arrow": ["M3 10.5 L14.5 10.5 L14.5 6 L22 12 L14.5 18 L14.5 13.5 L3 13.5 Z", ""],
        "upload": ["M12 3 L19 10.5 L14.5 10.5 L14.5 17 L9.5 17 L9.5 10.5 L5 10.5 Z M4 19 L20 19 L20 21.5 L4 21.5 Z", ""],
        "gauge": ["M12 4 C6.5 4 2 8.5 2 14 L2 18 L22 18 L22 14 C22 8.5 17.5 4 12 4 Z", "M10.6 14.2 L16.8 7.6 L13.3 15.9 Z"],
        "tick": ["M4.5 12.5 L6.6 10.4 L10 13.8 L17.4 6.4 L19.5 8.5 L10 18 Z", ""],
        "wrench": ["M14.5 2.5 C17.8 1.8 21 4.5 21 7.8 L17.6 7.8 L16.2 9.2 L16.2 10.6 L17.6 12 L21 12 "
                   + "C20.2 15 17.3 16.4 14.5 15.7 L6.2 23 L2.5 19.3 L9.8 11 C9.1 7.2 11 3.3 14.5 2.5 Z", ""]
    })
    readonly property var parts: shapes[name] || shapes["file"]

    implicitWidth: size
    implicitHeight: size
    // Smooth edges: OpenGL draws the paths through a multisampled layer, while the software scene
    // graph (the program's) smooths them itself and draws nothing of a layer at a scale above 1.
    layer.enabled: GraphicsInfo.api === GraphicsInfo.OpenGL
    layer.samples: 4

    Shape {
        width: 24
        height: 24
        scale: glyph.size / 24
        transformOrigin: Item.TopLeft
        antialiasing: true
        ShapePath {
            strokeWidth: -1
            fillColor: glyph.color
            PathSvg { path: glyph.parts[0] }
        }
        ShapePath {
            strokeWidth: -1
            fillColor: glyph.detailColor
            PathSvg { path: glyph.parts[1] || "M0 0 L0 0 Z" }
        }
    }
}
