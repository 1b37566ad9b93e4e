#include "skills/style_guides.h"

#include <array>
#include <utility>

namespace wf {
namespace {

constexpr std::string_view kWeb = R"md(# Build a website in the selected style

The selected skill defines the look: read its page types, its visual example and the interactions it describes before you write any markup. The gallery title card of the style gives at most a palette cue. The brief decides the text, the imagery, the sections and the calls to action; never copy placeholder copy from the style.

1. Map the destinations the brief names to pages (multi page) or sections of one page (single page). Give every supplied image a role (hero, portrait, product, logo, background) before you lay anything out.
2. For a static site, make `output/index.html` the entry and keep every asset inside `output/` with relative paths, so the folder opens from disk. For a framework project, build it and include the built HTML and assets under `output/`, not only the sources.
3. Keep colours, type sizes, spacing and content widths as shared style properties (CSS custom properties or one theme file). Reuse one header, one card pattern and one footer. Build the narrow-screen layout from the same hierarchy instead of a separate design.
4. Open the exported entry page and exercise every link, form and control with the pointer and the keyboard, at a phone width and at a desktop width. Fix overflow, unreadable contrast and broken paths before you finish.
5. Write `output/manifest.json` with the real paths of the deliverables, relative to `output/`, for example:

```json
{"files": ["index.html"], "notes": "Used the supplied logo in the header; no testimonials were given, so that section was left out."}
```
)md";

constexpr std::string_view kImage = R"md(# Compose an image in the selected style

Build the picture from the brief. First decide which attachment supplies what: the subject, a logo, a photograph to work from, or a texture. An attachment the brief does not mention is reference only.

| Property | Source |
| --- | --- |
| Subject, identity and exact lettering | the brief and the attachments |
| Framing, focal point and negative space | the canvas size and the style's sample composition |
| Palette, materials, lighting, perspective and mark-making | the selected style |
| Placement of a label or logo | clear space in the composition, never over the focal point |
| Dimensions and export format | the job's options and the skill |

Rules per medium:

- A brief that asks for a photograph needs photographic imagery, not an illustration that imitates one.
- Names, titles and numbers are reproduced exactly. When lettering is generated, read it back from the result and redo it when a single character is wrong.
- A revision changes only the properties the follow-up names and keeps everything else as it was.

Export a PNG, JPEG, WebP, GIF or SVG file under `output/` in the requested aspect ratio. Open the exported file and inspect it at full size before you finish. List it in `output/manifest.json`, for example:

```json
{"files": ["poster.png"], "notes": "1080x1350 for the 4:5 option; the venue name was set in the style's display face."}
```
)md";

constexpr std::string_view kSlides = R"md(# Build a presentation in the selected style

Map the brief to slide content before you design anything: respect the number of slides, the language, the audience, the aspect ratio and the export format it asks for. The style decides how the slides look, not what they say.

| Slide role | Elements to place |
| --- | --- |
| Opening | title, subtitle or promise, presenter or brand, one strong visual |
| Content | one idea per slide: a headline that states it, supporting points or an image |
| Comparison or data | a chart or table with labelled axes and units, the conclusion as the headline |
| Closing | the ask or summary, contact details, the brand mark |

Rules:

- When the style ships a template or master, start from it instead of redrawing it.
- Crop photographs to the frame the layout gives them; never stretch them.
- Use the brand assets that were supplied, unchanged.
- Chart values come from the brief exactly; never invent or round numbers the brief gives.
- When text is too long, split it over more slides or shorten it; do not shrink it below a readable size.

Export a PPTX, PDF or HTML deck under `output/`. Inspect every slide for overflowing text, missing images and cropped footers. Keep PPTX text editable (real text boxes, not pictures of text) and make HTML navigation work with the arrow keys. List every output file in `output/manifest.json`, for example:

```json
{"files": ["deck.pptx"], "notes": "12 slides at 16:9; the market-size figure was given without a year, so none is shown."}
```
)md";

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kResources = {{
    {"Wrenfold.StyleGuides.Web.md", kWeb},
    {"Wrenfold.StyleGuides.Image.md", kImage},
    {"Wrenfold.StyleGuides.Slides.md", kSlides},
}};

}  // namespace

std::optional<std::string_view> FindStyleGuideResource(std::string_view name) {
  for (const auto& [resource, content] : kResources) {
    if (resource == name) return content;
  }
  return std::nullopt;
}

}  // namespace wf
