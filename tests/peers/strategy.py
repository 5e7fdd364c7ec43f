"""The strategy-test service over plain HTTP on loopback: a WebPeer whose
tick endpoint can answer by the day the request asks for."""

from peers.web import Reply, WebPeer

LOGIN = "/provex/login.php"
UPLOAD = "/provex/Insert_db2.php"
TICK = "/provex/gettick.php"


class StrategyPeer(WebPeer):
    def __init__(self):
        super().__init__(tls=None)

    def ticks(self, days, missing=Reply(500, "no such day")):
        """Answer the tick endpoint by the form field `date`: days[date] is a
        Reply, str or bytes; a day not listed gets `missing`."""
        return self.route(TICK, lambda req: days.get(req.form.get("date"), missing))

    def requests_for(self, path):
        return [r for r in self.requests if r.path == path]
