// jsdom has no layout: scrolling the window is a no-op here.
window.scrollTo = () => {};
// jsdom lays nothing out and has no scrollIntoView; the browser tests check scrolling.
Element.prototype.scrollIntoView ??= function scrollIntoView() {};
