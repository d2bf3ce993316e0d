# Read by every interpreter that tools/gc-pressure starts (it puts this file
# in a user site made for the tree's interpreter and points PYTHONUSERBASE
# there): the collector runs at nearly every allocation of a container, from
# the first line of the test on, in child processes too.
import gc
import os

_threshold = os.environ.get('TAVOLEN_GC_THRESHOLD')
if _threshold:
    gc.set_threshold(int(_threshold))
