// jsdom has no layout: scrolling the window is a no-op here.
window.scrollTo = () => {};
