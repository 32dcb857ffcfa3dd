# Draws the wordmark "quorella" as SVG paths from DejaVu Sans Bold (no font needed at run time).
from fontTools.ttLib import TTFont
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen

font = TTFont("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")
glyphs = font.getGlyphSet()
cmap = font.getBestCmap()
upm = font["head"].unitsPerEm
ascent, descent = 1570, 440  # room for the ascender of "l" and the descender of "q"
text = "quorella"
tracking = -30
x = 0
paths = []
for ch in text:
    name = cmap[ord(ch)]
    pen = SVGPathPen(glyphs)
    glyphs[name].draw(TransformPen(pen, (1, 0, 0, -1, x, ascent)))
    paths.append(pen.getCommands())
    x += glyphs[name].width + tracking
width = x - tracking
height = ascent + descent
d = " ".join(paths)
print(f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} {height}" width="{width/10:.0f}" height="{height/10:.0f}">'
      f'<path fill="#0F172A" d="{d}"/></svg>')
