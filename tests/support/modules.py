"""Every module's namespace and signatures, as a script sees them: the one
table the shape checks of all modules run on. `namespace` is the module's
own names in order; `imports` the modules among them (name -> module);
`functions` a module's functions and `classes` its classes (method key ->
parameters, private names mangled); `defaults` by function or method key."""

WITH_ID = ["self", "broker", "orderid"]
FEED = ["self", "broker", "table", "prod"]

MODULES = {
    "quorvaninfo.Tessaro.candle": {
        "namespace": ["os", "sys", "datetime", "np", "pd"],
        "imports": {"os": "os", "sys": "sys", "datetime": "datetime", "np": "numpy", "pd": "pandas"},
        "functions": {
            "getFutureName": ["product", "data"],
            "getOptionName": ["product", "data"],
            "getCandle": ["Num", "product", "kind", "DN"],
            "getCandle2": ["d1", "d2", "product", "kind", "DN"],
            "changeCandle": ["Candle", "N", "kind", "DN"],
            "getTACandle": ["SDate", "EDate", "product", "kind", "DN", "Cycle"],
            "getDFCandle": ["SDate", "EDate", "product", "kind", "DN", "Cycle"],
        },
    },
    "quorvaninfo.Tessaro.TSRCommand": {
        "namespace": ["socket", "subprocess"],
        "imports": {"socket": "socket", "subprocess": "subprocess"},
        "classes": {
            "TSRCommand": {
                "__init__": ["self"],
                "_TSRCommand__SendMsg": ["self", "msg", "flag"],
                "_TSRCommand__IsMatchType": ["self", "ot", "tt"],
                "Order": ["self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade", "anc"],
                "Delete": WITH_ID,
                "GetAccount": WITH_ID,
                "MatchAccount": WITH_ID,
                "GetUnfinished": WITH_ID,
                "GetInStock": ["self", "broker", "prodid"],
                "FutureRights": ["self", "broker"],
                "AddQuote": ["self", "broker", "symbols", "append"],
            }
        },
        "defaults": {"Order": ("0", ""), "GetInStock": ("",), "AddQuote": (False,)},
    },
    "quorvaninfo.Ravelin.RavelinCommand": {
        "namespace": ["socket", "subprocess"],
        "imports": {"socket": "socket", "subprocess": "subprocess"},
        "classes": {
            "RavelinCommand": {
                "__init__": ["self"],
                "_RavelinCommand__SendMsg": ["self", "msg", "flag"],
                "_RavelinCommand__IsMatchType": ["self", "ot", "tt"],
                "Test_Order": ["self", "broker", "prodid", "bs", "price", "qty", "timetype", "ordertype", "daytrade"],
                "Test_Delete": WITH_ID,
                "Test_MayDay": WITH_ID,
                "Test_CancelALL": WITH_ID,
                "Test_GetAccount": WITH_ID,
                "Test_FutureRights": ["self", "broker"],
                "Test_GetInStock": ["self", "broker"],
                "Test_GetUnfinished": WITH_ID,
                "Test_MatchAccount": WITH_ID,
                "Test_AddQuote": WITH_ID,
            }
        },
        "defaults": {"Test_Order": ("0",)},
    },
    "quorvaninfo.Tessaro.TSRQuote": {
        "namespace": ["broker_port"],
        "imports": {},
        "classes": {
            "TSRQuote": {
                "__init__": ["self"],
                "_TSRQuote__CheckLeaving": ["self"],
                "ReceiveMQ": ["self"],
                "_TSRQuote__GetLast": ["self", "port", "key"],
                "Describe": FEED,
                "Subscribe": FEED,
                "EndDescribe": ["self"],
                "EndSubscribe": ["self"],
                "DescribeLast": FEED,
                "SubscribeLast": FEED,
            }
        },
    },
    "quorvaninfo.Ravelin.RavelinQuote": {
        "namespace": [],
        "imports": {},
        "classes": {
            "RavelinQuote": {
                "__init__": ["self"],
                "ReceiveMQ": ["self"],
                "Describe": FEED,
                "EndDescribe": ["self"],
                "DescribeLast": FEED,
                "Subscribe": FEED,
                "EndSubscribe": ["self"],
                "SubscribeLast": FEED,
            }
        },
    },
}


def namespace(name):
    """The module's own names in order: its names, then its functions and classes."""
    entry = MODULES[name]
    return [*entry["namespace"], *entry.get("functions", {}), *entry.get("classes", {})]


def methods(name, cls):
    return MODULES[name]["classes"][cls]


def defaults(name, key):
    return MODULES[name].get("defaults", {}).get(key)
