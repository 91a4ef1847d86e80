"""How legible an icon is on the panel it is drawn on, from two screenshots of the same panel:
one without the icon and one with it. The icon is what changed; each of its pixels is judged
against the panel pixel behind it, by WCAG's contrast ratio of relative luminances (3:1 is the
least for a graphical object). An icon reads when its glyph or its outline does: its pixels fall
into a light and a dark part, and the better part (among those with a fair share of the
pixels) is the icon's contrast."""

from PIL import Image

# A pixel belongs to the icon when a channel moved by more than this from the panel behind it.
CHANGED = 24
# A part of the icon counts when it holds at least this share of the icon's pixels (a laptop drawn
# in a band is about a fifth to a half of them, less where a panel blurs it in scaling).
SHARE = 0.15


def luminance(rgb):
    def linear(v):
        v /= 255.0
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4

    r, g, b = rgb[:3]
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def ratio(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def icon_box(before, after, region):
    """The bounding box (x, y, w, h) of what changed between the two screenshots within region
    (x, y, w, h), or None."""
    with Image.open(before) as b, Image.open(after) as a:
        b, a = b.convert("RGB"), a.convert("RGB")
        x0, y0, w, h = region
        xs, ys = [], []
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                p, q = b.getpixel((x, y)), a.getpixel((x, y))
                if max(abs(p[i] - q[i]) for i in range(3)) > CHANGED:
                    xs.append(x)
                    ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


class Legibility:
    """The icon in box: its parts (light and dark), their pixel counts and contrast against the
    panel, and the best of them."""

    def __init__(self, before, after, box):
        with Image.open(before) as b, Image.open(after) as a:
            b, a = b.convert("RGB"), a.convert("RGB")
            x0, y0, w, h = box
            # The panel behind the icon: the colour most of the box and a margin around it shows
            # now, when it is most of it (a tray that draws a background of its own under its
            # icons, as waybar's does); else the panel as it was before the icon came.
            ring = [a.getpixel((x, y)) for y in range(max(0, y0 - 2), min(a.height, y0 + h + 2))
                    for x in range(max(0, x0 - 2), min(a.width, x0 + w + 2))]
            counts = {}
            for c in ring:
                counts[c] = counts.get(c, 0) + 1
            common, n = max(counts.items(), key=lambda kv: kv[1])
            behind = (lambda x, y: common) if n >= 0.35 * len(ring) else (lambda x, y: b.getpixel((x, y)))
            pixels = []  # (icon colour, panel colour)
            for y in range(y0, y0 + h):
                for x in range(x0, x0 + w):
                    p, q = behind(x, y), a.getpixel((x, y))
                    if max(abs(p[i] - q[i]) for i in range(3)) > CHANGED:
                        pixels.append((q, p))
        self.count = len(pixels)
        self.parts = {}
        if not pixels:
            self.best = 1.0
            return
        lums = [luminance(q) for q, _ in pixels]
        split = (min(lums) + max(lums)) / 2
        for name, members in (("dark", [px for px, l in zip(pixels, lums) if l <= split]),
                              ("light", [px for px, l in zip(pixels, lums) if l > split])):
            if not members:
                continue
            icon = sorted((m[0] for m in members), key=luminance)[len(members) // 2]
            panel = sorted((m[1] for m in members), key=luminance)[len(members) // 2]
            self.parts[name] = {"pixels": len(members), "share": len(members) / len(pixels), "icon": icon,
                                "panel": panel, "contrast": ratio(icon, panel)}
        counted = [p["contrast"] for p in self.parts.values() if p["share"] >= SHARE]
        self.best = max(counted) if counted else 1.0

    def summary(self):
        parts = ", ".join(f"{name} {p['icon']} on {p['panel']} {p['contrast']:.1f}:1 ({p['share']:.0%})"
                          for name, p in self.parts.items())
        return f"{self.best:.1f}:1 [{parts}; {self.count} px]"


def colours_in(path, box):
    """The distinct colours of a rectangle of a screenshot, with their pixel counts."""
    with Image.open(path) as image:
        image = image.convert("RGB")
        x0, y0, w, h = box
        out = {}
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                c = image.getpixel((x, y))
                out[c] = out.get(c, 0) + 1
        return out
