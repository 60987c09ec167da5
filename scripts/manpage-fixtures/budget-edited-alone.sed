# The page's budget paragraph edited alone, as when eviction changes and
# only the page is updated: the check must name that paragraph, and only it.
# expect: budget
/^\.\\" shared with docs\/operating\.md: budget$/,/^\.\\" end shared$/s/the client that holds the most in all/the client that has waited longest/
