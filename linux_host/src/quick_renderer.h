#pragma once
// Which renderer Qt Quick draws the window with on this machine.
//
// Qt Quick draws with OpenGL by default. Without a GPU that is Mesa's llvmpipe, which compiles
// every shader and pipeline state to machine code with LLVM on first use, to rasterise on the
// CPU anyway: a good part of a second before the first frame, and some 60 MB resident for the
// compiler, its code and its output. Qt Quick's own software renderer draws the same scene with
// the raster engine, on the CPU too, without any of that. So a machine without a GPU (no DRM
// render node) gets the software renderer; a renderer the user names (QT_QUICK_BACKEND,
// QSG_RHI_BACKEND) is always kept.

#include <QProcessEnvironment>
#include <QString>

namespace quillmarsh::host {

enum class QuickRenderer { platformDefault, software };

// `driFolder` is where the kernel lists the GPUs' device nodes (/dev/dri).
QuickRenderer chooseQuickRenderer(const QString& driFolder, const QProcessEnvironment& environment);

// Applies the choice for this machine before the first window; returns it.
QuickRenderer applyQuickRenderer();

}  // namespace quillmarsh::host
