// The page's one style sheet: the packaged faces, the theme and every component style. The build writes it as a file
// of its own that the document links, so the page needs no inline style element.

import "./fonts.css";
import "./base.css";
import "./download.css";
import "./panels.css";
