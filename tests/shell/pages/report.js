// Reports a result to the test's loopback server, synchronously, so reports
// arrive in the order the page made them.
function report(name, value) {
    var x = new XMLHttpRequest();
    x.open('GET', '/report?' + encodeURIComponent(name) + '=' + encodeURIComponent(String(value)), false);
    x.send();
}
function fetchText(path) {
    var x = new XMLHttpRequest();
    x.open('GET', path, false);
    x.send();
    return x.responseText;
}
