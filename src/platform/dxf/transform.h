#pragma once
// In-place transformation of DXF entities by a 4x4 matrix (row-vector convention).
#include "platform/dxf/document.h"

namespace dxf {

// Transforms one entity (with its VERTEX children) in place: LINE, POINT, CIRCLE, ARC,
// ELLIPSE, LWPOLYLINE, POLYLINE, SPLINE, TEXT, MTEXT and INSERT, with any extrusion. A
// mirroring matrix swaps arc angles and negates bulges so the outline stays where the
// matrix puts it. Only the tags that hold geometry change; all others keep their text.
// Throws DXFTypeError, leaving the entity as it was, for other kinds and for matrices the
// kind cannot follow (a circle under a non-uniform scale, a sheared ellipse or block).
void transform_entity(Entity& e, const Matrix44& m);

}  // namespace dxf
